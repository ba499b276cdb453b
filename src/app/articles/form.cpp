/*
 * Carries the article form both ways: a stored article becomes the values the form page shows, and
 * a posted form becomes article columns, filament rows, accessories and files. save_article checks
 * the amounts and uploads before it opens one transaction, in which the article row comes first,
 * then a new article's uploads, then the print data and last the accessories. The order matters
 * because the print data may overwrite a column the form has just set. A refused form can be kept
 * as a draft, which form_page_context lays over the stored values. read_upload_answer stands
 * apart: it reads an uploaded 3MF through a temporary copy and changes no article.
 */
#include "app/articles/form.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/articles/catalogue.h"
#include "app/articles/numbers.h"
#include "app/articles/pages.h"
#include "app/articles/stock.h"
#include "app/core/nav.h"
#include "app/core/numbers.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/files.h"
#include "app/print_data/plate_images.h"
#include "app/print_data/reader.h"
#include "app/print_data/sources.h"
#include "app/print_data/util.h"
#include "app/upload_kinds.h"
#include "app/db/settings.h"
#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "support/json_depth.h"

namespace app::articles {

namespace fs = std::filesystem;
using Json = support::json::Value;

namespace {

using db::text_only;

// Callers pass a null default to value(), so a missing key, a null and a value that is not text
// all come out as none.
std::optional<std::string> opt_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A missing field and one holding nothing but blanks both become the empty text.
std::string stripped(std::optional<std::string> v) {
  return std::string(support::text::strip(v.value_or("")));
}

// Used after stripped, so a field of blanks is stored as NULL and not as an empty text.
sql::Value text_or_null(const std::string& v) {
  return v.empty() ? sql::Value() : sql::Value(v);
}
// Zero is a value and is stored as 0; NULL stands for no number at all.
sql::Value number_or_null(std::optional<double> v) {
  return v ? sql::Value(*v) : sql::Value();
}
// Unlike text_or_null this keeps an empty text as it is; only none becomes NULL.
sql::Value opt_or_null(const std::optional<std::string>& v) {
  return v ? sql::Value(*v) : sql::Value();
}

bool empty_text(const std::optional<std::string>& v) {
  return !v || v->empty();
}

// Manufacturer, material and colour equal, an empty or missing manufacturer
// counting as the empty text; exact comparisons.
bool same_filament(const app::costing::filaments::PickerEntry& o, const std::optional<std::string>& manufacturer,
                   const std::optional<std::string>& material, const std::optional<std::string>& color) {
  // Material and colour compare as optionals, so none equals none but not the empty text. Only the
  // manufacturer treats the two alike.
  return o.material == material && o.color == color && o.manufacturer.value_or("") == manufacturer.value_or("");
}

// The id of the first stored filament that a slot names, or none.
std::optional<std::int64_t> matching_filament(const std::vector<app::costing::filaments::PickerEntry>& options,
                                              const Json& slot) {
  const auto manufacturer = opt_text(slot.value("manufacturer", Json()));
  const auto material = opt_text(slot.value("material", Json()));
  const auto color = opt_text(slot.value("color", Json()));
  // The first match wins: of two filaments that differ only in price, the one earlier in `options`
  // is taken.
  for (const auto& o : options)
    if (same_filament(o, manufacturer, material, color)) return o.id;
  return std::nullopt;
}

Json plates_json(const sql::Row& a) {
  const sql::Value& v = a["plates"];
  // NULL, empty text and text that is not JSON all give an empty list, so one bad column does not
  // keep the form from opening.
  if (!v.is_text() || v.as_text().empty()) return Json::array();
  Json parsed = support::json::parse_or_discarded(v.as_text());
  if (parsed.is_discarded()) return Json::array();
  return parsed;
}

Json stock_json(sql::Connection& db, std::int64_t id) {
  Json out = Json::object();
  for (const auto& [key, e] : stock(db, id)) {
    out[key] = Json{{"label", e.label},       {"manual", e.manual},     {"consumed", e.consumed},
                    {"reserved", e.reserved}, {"physical", e.physical}, {"free", e.free}};
  }
  return out;
}

std::string dumps(const Json& v) {
  return support::json::dumps(v, {.ensure_ascii = false});
}

// "5,25" for 5.25, "4,0" for 4.0, "0" for no time at all.
std::string hours_text(std::optional<double> hours) {
  if (!hours || *hours == 0.0) return "0";
  std::string t = support::float_str(*hours);
  for (char& c : t)
    if (c == '.') c = ',';
  return t;
}

// Whether a checkbox was sent with a value.
bool checked(const web::MultiDict& form, const std::string& field) {
  // Browsers leave an unticked checkbox out of the form, so the default "" means not ticked. A box
  // sent with an empty value counts as not ticked too.
  return !form.get(field, "").empty();
}

std::string show_url(std::int64_t id) {
  return web::url_for("articles.show", {{"article_id", id}});
}

// Filled only when an article is created; an edit leaves both at zero and does not use them.
struct Counts {
  int files = 0;
  int images = 0;
};

// With 2 files, 1 picture and no note this gives "Artikel wurde angelegt – mit 2 Dateien und 1
// Bild."; 3 pictures read "3 Bildern". With neither, the part after the dash is left out. The note
// follows as a sentence of its own.
std::string created_message(Counts counts, const std::string& note) {
  std::string message = "Artikel wurde angelegt";
  std::vector<std::string> parts;
  if (counts.files) parts.push_back(std::to_string(counts.files) + " Datei" + (counts.files != 1 ? "en" : ""));
  if (counts.images) parts.push_back(std::to_string(counts.images) + " Bild" + (counts.images != 1 ? "ern" : ""));
  if (!parts.empty()) message += " \u2013 mit " + support::text::join(parts, " und ");
  message += ".";
  if (!note.empty()) message += " " + note;
  return message;
}

// Removes a folder that a failed save created; a failure to remove is left
// as it is (the save's own error is what the user sees).
void remove_new_folder(const fs::path& folder) {
  // The error_code overload matters because this runs inside a catch block: a filesystem exception
  // from here would take the place of the one about to be rethrown.
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// An amount the form has read already (number_refusal), as its column
// stores it: the selling price in whole cents, an accessory's price as
// typed. The same reading as the check, so that "12,50 €" is stored as
// 12.5 and never as nothing.
sql::Value money_column(std::optional<std::string_view> text) {
  // Two levels are tested: whether the text could be read, and whether it held an amount. Both
  // failures give NULL, so number_refusal has to run first, or an unreadable price would silently
  // become an empty one.
  const auto read = app::numbers::read_money(text);
  return read && read.value() ? sql::Value(read.value()->to_real()) : sql::Value();
}
sql::Value cost_column(std::optional<std::string_view> text) {
  // Same two tests as money_column, but the number read is stored without conversion to whole
  // cents.
  const auto read = app::numbers::read_cost(text);
  return read && read.value() ? sql::Value(*read.value()) : sql::Value();
}

// The article columns the form sets, in their order.
std::vector<std::pair<std::string, sql::Value>> form_columns(const web::MultiDict& form, const std::string& name,
                                                             const std::string& sku, const std::string& kind,
                                                             bool individual) {
  // A limit that does not fit a whole number is no limit.
  const std::optional<std::int64_t> stock_min = whole_pieces(form_float(form.get("stock_min")));
  const std::string wish = stripped(form.get("wish_label"));
  // Ticked files are kept in posted order; with none ticked the column holds "[]", not NULL. For a
  // new digital article with uploads, save_new_uploads replaces this list afterwards.
  Json delivery = Json::array();
  for (const std::string& f : form.getlist("delivery_file")) delivery.push_back(f);
  // save_article joins these column names straight into its SQL, so they must stay fixed names and
  // never come from the form; the values are bound. Some columns depend on others: an individual
  // article never has stock enabled, only an individual one keeps a wish label (cut to 40
  // characters), and a minimum stock of 0 is stored as NULL.
  return {
      {"kind", kind},
      {"individual", individual ? 1 : 0},
      {"name", name},
      {"sku", sku},
      {"description", text_or_null(stripped(form.get("description")))},
      {"price", money_column(form.get("price"))},
      {"print_hours", number_or_null(form_float(form.get("print_hours")))},
      {"labor_minutes", number_or_null(form_float(form.get("labor_minutes")))},
      {"stock_enabled", checked(form, "stock_enabled") && !individual ? 1 : 0},
      {"stock_min", stock_min && *stock_min != 0 ? sql::Value(*stock_min) : sql::Value()},
      {"wish_label", individual ? text_or_null(app::print_data::util::first_chars(wish, 40)) : sql::Value()},
      {"delivery_note", text_or_null(stripped(form.get("delivery_note")))},
      {"delivery_files", dumps(delivery)},
      {"active", checked(form, "active") ? 1 : 0},
  };
}

// The posted filament rows (fil_key, fil_usage, fil_grams, fil_id,
// fil_type, fil_hex), as many as every list has.
std::vector<FilamentRow> posted_rows(const web::MultiDict& form) {
  const auto keys = form.getlist("fil_key");
  const auto usages = form.getlist("fil_usage");
  const auto grams = form.getlist("fil_grams");
  const auto ids = form.getlist("fil_id");
  const auto types = form.getlist("fil_type");
  const auto hexes = form.getlist("fil_hex");
  // The lists belong together by index, so the shortest one sets the count: 3 keys with 2 weights
  // give 2 rows, and no index runs past an end.
  const std::size_t n_rows =
      std::min({keys.size(), usages.size(), grams.size(), ids.size(), types.size(), hexes.size()});
  std::vector<FilamentRow> rows;
  // A field sent empty arrives here as empty text, not as none, which is why later code tests
  // these members with empty_text. The order of the values is that of FilamentRow's members.
  for (std::size_t i = 0; i < n_rows; ++i)
    rows.push_back({keys[i], stripped(usages[i]), form_float(grams[i]), ids[i], types[i], hexes[i]});
  return rows;
}

// Replaces the article's accessories by the posted rows with a name.
void write_accessories(sql::Connection& db, const web::MultiDict& form, std::int64_t article_id) {
  // The old rows go before the new ones are written, so this needs the caller's transaction;
  // otherwise a failing insert would leave the article with only part of its accessories.
  db.execute("DELETE FROM article_accessories WHERE article_id = ?", {article_id});
  const auto acc_names = form.getlist("acc_name");
  const auto acc_qty = form.getlist("acc_qty");
  const auto acc_price = form.getlist("acc_price");
  const std::size_t n_acc = std::min({acc_names.size(), acc_qty.size(), acc_price.size()});
  for (std::size_t i = 0; i < n_acc; ++i) {
    const std::string acc_name = stripped(acc_names[i]);
    // Skipped rows still use up their index, which becomes sort_order: the names "A", "" and "B"
    // are stored with 0 and 2. The order holds, but the numbers may have gaps.
    if (acc_name.empty()) continue;
    db.execute(
        "INSERT INTO article_accessories (article_id, name, quantity, unit_price, sort_order) "
        "VALUES (?, ?, ?, ?, ?)",
        {article_id, acc_name, number_or_null(form_float(acc_qty[i])), cost_column(acc_price[i]),
         static_cast<std::int64_t>(i)});
  }
}

}  // namespace

// The keys are the ids as text, the form in which fil_id is posted. The lookup therefore needs no
// parsing, and an empty or unknown id simply finds nothing.
FilamentOptions filament_options_by_id(sql::Connection& db) {
  FilamentOptions options;
  for (auto& f : app::costing::filaments::filaments_for_form(db)) options.emplace(std::to_string(f.id), std::move(f));
  return options;
}

// A chosen stored filament supplies all five values and the row's own type and colour are ignored.
// Without a match only the type and the hex colour remain, so manufacturer, colour name and price
// stay none.
FilamentValues filament_values(const FilamentRow& row, const FilamentOptions& options) {
  const auto it = options.find(row.fil_id.value_or(""));
  if (it != options.end()) {
    const auto& o = it->second;
    return {o.manufacturer, o.material, o.color, o.hex, o.price};
  }
  FilamentValues v;
  if (!empty_text(row.type)) v.material = row.type;
  // Seven characters hold "#" and six hex digits, so "#FF0000FF" becomes "#FF0000" and loses its
  // alpha part.
  if (!empty_text(row.hex)) v.color_hex = app::print_data::util::first_chars(*row.hex, 7);
  return v;
}

// Builds every value the form page needs, for the article `a` or, with none, for an empty form.
// Both branches set the same keys, so a key added to one has to be added to the other.
Json form_context(sql::Connection& db, const std::optional<sql::Row>& a) {
  const auto options = app::costing::filaments::filaments_for_form(db);
  Json option_list = Json::array();
  for (const auto& o : options) option_list.push_back(o.to_json());

  Json context = Json::object();
  const app::settings::Pricing pricing = app::settings::get_pricing(db);
  const Json pricing_json = {{"mode", pricing.mode},
                             {"percent", pricing.percent},
                             {"markup", pricing.markup ? Json(*pricing.markup) : Json(nullptr)}};
  if (a) {
    const std::int64_t id = (*a)["id"].as_int();
    const CatalogueFiles catalogue;
    Json fils = Json::array();
    for (Json slot : filaments(db, id)) {
      // A filament row stores copies of the filament's texts and not its id, so the picker's
      // choice is found again by comparing them. If the stored filament has since been renamed or
      // deleted, fil_id is null and the picker shows no choice.
      const auto match = matching_filament(options, slot);
      slot["fil_id"] = match ? Json(*match) : Json(nullptr);
      fils.push_back(std::move(slot));
    }
    const std::set<std::string> hidden = app::print_data::hidden_images(*a);
    Json plate_images = Json::array();
    for (const auto& e : app::print_data::threemf_image_keys(catalogue, id)) {
      if (hidden.count(e.key)) continue;
      // Each entry is a list of three: file, plate number or null, and the key under which the
      // picture can be hidden.
      plate_images.push_back(Json::array({e.file, e.plate ? Json(*e.plate) : Json(nullptr), e.key}));
    }
    Json sources = Json::array();
    for (const auto& s : app::print_data::file_sources(db, catalogue, id)) {
      Json j = to_json(s);
      // Here the preview is an address the browser loads by itself; read_upload_answer has to
      // embed its pictures because the file it reads is not kept.
      j["thumb"] = web::url_for("articles.threemf_preview", {{"article_id", id}, {"name", s.name}});
      sources.push_back(std::move(j));
    }
    Json file_list = Json::array();
    for (const auto& f : files(id))
      file_list.push_back({{"name", f.name},
                           {"size", f.size},
                           {"size_label", f.size_label},
                           {"is_image", f.is_image},
                           {"is_3d_preview", f.is_3d_preview}});
    Json image_list = Json::array();
    for (const auto& f : images(id)) image_list.push_back({{"name", f.name}, {"size", f.size}});
    Json delivery = Json::array();
    for (const auto& name : delivery_names(*a)) delivery.push_back(name);

    context["a"] = row_to_json(*a);
    context["fils"] = std::move(fils);
    context["accessories"] = Json(accessories(db, id));
    context["plate_images"] = std::move(plate_images);
    // Counts the stored keys, so a hidden picture whose file is gone is still included.
    context["hidden_count"] = static_cast<std::int64_t>(hidden.size());
    context["sources"] = std::move(sources);
    context["files"] = std::move(file_list);
    context["images"] = std::move(image_list);
    context["delivery"] = std::move(delivery);
    context["plates"] = plates_json(*a);
    context["stock"] = stock_json(db, id);
  } else {
    // A new article has no id to look anything up by, so every list is empty, stock is an empty
    // object and "a" is null.
    context["a"] = nullptr;
    context["fils"] = Json::array();
    context["accessories"] = Json::array();
    context["plate_images"] = Json::array();
    context["hidden_count"] = 0;
    context["sources"] = Json::array();
    context["files"] = Json::array();
    context["images"] = Json::array();
    context["delivery"] = Json::array();
    context["plates"] = Json::array();
    context["stock"] = Json::object();
  }
  context["filament_options"] = std::move(option_list);
  context["calc"] = calc_context(db);
  context["pricing"] = pricing_json;
  context["rates_url"] = app::settings::settings_url("kalkulation", "selbstkosten");
  // Shown ahead only; the number that is stored comes from draw_number when the article is saved.
  context["next_number"] = a ? Json(nullptr) : Json(number_label(next_number(db)));
  context["back_url"] = app::nav::resolve_back(a ? show_url((*a)["id"].as_int()) : web::url_for("articles.index"));
  return context;
}

// Stops at the first amount that cannot be read: price, then the single numbers, then filament
// weights, then accessories. It has to pass before form_columns and write_accessories run, since
// money_column and cost_column turn an unreadable text into NULL without a word.
support::Outcome<> number_refusal(const web::MultiDict& form) {
  if (const auto price = app::numbers::read_money(form.get("price")); !price)
    return support::Outcome<>::refused("Preis: " + price.error());
  const std::pair<const char*, const char*> numbers[] = {
      {"print_hours", "Druckzeit"}, {"labor_minutes", "Arbeitszeit"}, {"stock_min", "Mindestbestand"}};
  for (const auto& [field, label] : numbers)
    if (const auto read = app::numbers::read_number_field(form.get(field)); !read)
      return support::Outcome<>::refused(std::string(label) + ": " + read.error());
  // A filament row has no name to quote, so the message quotes the typed weight itself: "abc" is
  // reported as Filament „abc“.
  for (const std::string& grams : form.getlist("fil_grams"))
    if (const auto read = app::numbers::read_number_field(grams); !read)
      return support::Outcome<>::refused("Filament \u201e" + std::string(stripped(grams)) + "\u201c: " + read.error());
  const auto names = form.getlist("acc_name");
  const auto quantities = form.getlist("acc_qty");
  const auto prices = form.getlist("acc_price");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = stripped(names[i]);
    // write_accessories does not store a row without a name, so a leftover quantity or price in
    // one must not block the save.
    if (name.empty()) continue;
    // The three lists may differ in length, so the quantity and the price are each checked only
    // where they exist.
    if (i < quantities.size())
      if (const auto read = app::numbers::read_number_field(quantities[i]); !read)
        return support::Outcome<>::refused("Menge bei \u201e" + name + "\u201c: " + read.error());
    if (i < prices.size())
      if (const auto read = app::numbers::read_cost(prices[i]); !read)
        return support::Outcome<>::refused("Stückpreis bei \u201e" + name + "\u201c: " + read.error());
  }
  return support::Outcome<>::ok({});
}

// Fields are kept as a list of pairs and not as an object, because names such as fil_grams or
// acc_name repeat and their order ties the rows together. The path records which form the draft
// belongs to.
nlohmann::json refused_form_draft(const std::string& path, const web::MultiDict& form) {
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& [key, value] : form.items()) fields.push_back(nlohmann::json::array({key, value}));
  return nlohmann::json{{"path", path}, {"fields", std::move(fields)}};
}

jinja::Dict form_page_context(sql::Connection& db, const std::optional<sql::Row>& a, const std::string& path,
                              const nlohmann::json& draft) {
  Json values = form_context(db, a);
  // A draft made for another path is ignored, so input typed for one article does not turn up in
  // the form of another.
  if (draft.is_object() && draft.value("path", "") == path && draft.contains("fields") && draft["fields"].is_array()) {
    web::MultiDict form;
    // Rebuilding the form from the pairs brings the repeated fields back as lists in their old
    // order; entries that are not a pair of texts are dropped.
    for (const nlohmann::json& pair : draft["fields"])
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        form.add(pair[0].get<std::string>(), pair[1].get<std::string>());
    Json typed = Json::object();
    // These are the texts as they were sent, also those number_refusal could not read, so that the
    // user can correct them instead of typing them again.
    for (const char* field : {"name", "sku", "kind", "description", "price", "print_hours", "labor_minutes",
                              "stock_min", "wish_label", "delivery_note"})
      typed[field] = form.get(field, "");
    values["typed"] = std::move(typed);
    const auto names = form.getlist("acc_name");
    const auto quantities = form.getlist("acc_qty");
    const auto prices = form.getlist("acc_price");
    // The posted rows replace the stored accessories entirely. Rows without a name are kept here,
    // although saving would drop them.
    Json accessories = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i)
      accessories.push_back({{"name", names[i]},
                             {"quantity", i < quantities.size() ? quantities[i] : std::string()},
                             {"unit_price", i < prices.size() ? prices[i] : std::string()}});
    values["accessories"] = std::move(accessories);
    const auto grams = form.getlist("fil_grams");
    // Weights are matched to the stored rows by position alone, so they are laid over only when
    // the counts agree. With 3 stored rows and 2 posted weights, for example, the stored weights
    // stay.
    if (values.contains("fils") && values["fils"].is_array() && values["fils"].size() == grams.size())
      for (std::size_t i = 0; i < grams.size(); ++i) values["fils"][i]["grams"] = grams[i];
  }
  jinja::Dict context;
  // Each top-level key becomes a template variable of its own.
  for (const auto& [key, value] : values.items()) context.set(key, jinja::Value(value));
  return context;
}

jinja::Dict form_page_context(sql::Connection& db, const std::optional<sql::Row>& a) {
  const Json values = form_context(db, a);
  jinja::Dict context;
  for (const auto& [key, value] : values.items()) context.set(key, jinja::Value(value));
  return context;
}

// Rewrites the article's filament rows from the sliced files in `counted`, or from `rows` when
// none of those yields sliced data. The files are read before anything is deleted, but the rows
// are deleted before they are written again, so the caller must hold a transaction. Returns the
// summary of the print data, or an empty text when the form's rows were used.
std::string apply_print_files(sql::Connection& db, std::int64_t article_id, const std::vector<std::string>& counted,
                              const std::vector<FilamentRow>& rows, bool legacy) {
  const FilamentOptions options = filament_options_by_id(db);
  const fs::path files_folder = folder(article_id, app::print_data::FILES_FOLDER);

  std::vector<std::pair<std::string, app::print_data::PrintData>> sliced;
  std::set<std::string> seen;
  for (const std::string& name : counted) {
    // A name listed twice counts once; otherwise its weights and hours would enter the merge
    // twice.
    if (!seen.insert(name).second) continue;
    const auto path = app::files::file_in_folder(files_folder, name);
    std::error_code ec;
    // A name that leads to no existing file is passed over, so a stale list does not make the save
    // fail.
    if (!path || !fs::is_regular_file(*path, ec)) continue;
    auto data = app::print_data::read_print_data(*path);
    // Only sliced files count. A project file may well be readable but drops out here, and if
    // nothing else is left the rows come from the form.
    if (data && data->source == app::print_data::SOURCE_SLICE) sliced.emplace_back(name, std::move(*data));
  }

  db.execute("DELETE FROM article_filaments WHERE article_id = ?", {article_id});
  // The row takes copies of the filament's texts and price and keeps no id, so a later change to
  // the stored filament does not reach it. matching_filament has to find the filament again from
  // these texts.
  const auto insert = [&](std::int64_t slot, const std::string& usage, std::optional<double> grams,
                          const FilamentValues& v, const std::optional<std::string>& source_key) {
    db.execute(
        "INSERT INTO article_filaments (article_id, slot, usage, grams, manufacturer, material, color, "
        "color_hex, price_per_kg, source_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {article_id, slot, text_or_null(usage), number_or_null(grams), opt_or_null(v.manufacturer),
         opt_or_null(v.material), opt_or_null(v.color), opt_or_null(v.color_hex), number_or_null(v.price_per_kg),
         empty_text(source_key) ? sql::Value() : sql::Value(*source_key)});
  };

  if (sliced.empty()) {
    std::int64_t slot = 0;
    for (const FilamentRow& row : rows) {
      // A row is dropped when it has no usage, no weight (or 0) and no chosen filament. A type or
      // colour alone does not keep it.
      if (row.usage.empty() && (!row.grams || *row.grams == 0.0) && empty_text(row.fil_id)) continue;
      // The slot is raised only for rows that are kept, so slots run 1, 2, 3 without gaps.
      insert(++slot, row.usage, row.grams, filament_values(row, options), row.key);
    }
    // "[]" records that no file counts, and the plates of earlier files go with it. With `legacy`
    // both columns keep what they hold. The print hours are not touched here, so the typed ones
    // stand.
    if (!legacy) db.execute("UPDATE articles SET print_files = ?, plates = NULL WHERE id = ?", {"[]", article_id});
    return std::string();
  }

  const app::print_data::MergedPrintData merged = app::print_data::merge_print_data(sliced);
  // The pointers lead into `rows`, which outlives the map. If a key was posted twice, the later
  // row wins.
  std::map<std::string, const FilamentRow*> by_key;
  for (const FilamentRow& row : rows)
    if (!empty_text(row.key)) by_key[*row.key] = &row;
  // The merged files decide which slots exist; a form row whose key is not among them is not
  // stored. Form rows only add the choices made by hand to the slot with the same key.
  for (const app::print_data::MergedSlot& m : merged.filaments) {
    const auto it = by_key.find(m.key);
    const FilamentRow* form = it == by_key.end() ? nullptr : it->second;
    // Starts from what the file says and lets the form override usage and filament where it has
    // any. If the file says PLA and the form chose filament "7", the values of filament 7 are
    // stored; with no choice, the file's type and colour are. Emptying the usage in the form
    // brings back the one from the file.
    FilamentRow working{m.key, m.usage.value_or(""), m.grams, std::nullopt, m.type, m.hex};
    if (form && !form->usage.empty()) working.usage = form->usage;
    if (form && !empty_text(form->fil_id)) working.fil_id = form->fil_id;
    // The weight of the print file; without one the weight typed into the form.
    std::optional<double> grams = m.grams;
    if (!grams && form) grams = form->grams;
    insert(m.slot, working.usage, grams, filament_values(working, options), m.key);
  }
  // Lists the files that really gave sliced data, not every name in `counted`.
  Json names = Json::array();
  for (const auto& [name, data] : sliced) names.push_back(name);
  const Json merged_json = to_json(merged);
  // Replaces the print hours too, so the files win over the typed value, and with no hours in the
  // files the column becomes NULL. This update must therefore come after the one that stores the
  // form's columns.
  db.execute("UPDATE articles SET print_files = ?, plates = ?, print_hours = ? WHERE id = ?",
             {dumps(names), dumps(merged_json["plates"]), number_or_null(merged.hours), article_id});

  // For 2 files, 5.25 hours and 1 filament the summary reads "Druckdaten aus 2 Dateien: 5,25 h, 1
  // Filament."
  const std::size_t n_files = sliced.size();
  const std::size_t n_fils = merged.filaments.size();
  return "Druckdaten aus " + std::to_string(n_files) + " Datei" + (n_files != 1 ? "en" : "") + ": " +
         hours_text(merged.hours) + " h, " + std::to_string(n_fils) + " Filament" + (n_fils != 1 ? "e" : "") + ".";
}

// Gives the stored filament rows the same shape as posted ones, so that apply_print_files can run
// without a form. They must be read before that call, which deletes them. A row whose filament is
// no longer found has no fil_id and passes on only its material and hex colour.
std::vector<FilamentRow> stored_rows(sql::Connection& db, std::int64_t article_id) {
  const auto options = app::costing::filaments::filaments_for_form(db);
  std::vector<FilamentRow> rows;
  for (const Json& slot : filaments(db, article_id)) {
    const auto match = matching_filament(options, slot);
    const Json& grams = slot.value("grams", Json());
    rows.push_back({opt_text(slot.value("source_key", Json())), opt_text(slot.value("usage", Json())).value_or(""),
                    grams.is_number() ? std::optional<double>(grams.get<double>()) : std::nullopt,
                    match ? std::optional<std::string>(std::to_string(*match)) : std::nullopt,
                    opt_text(slot.value("material", Json())), opt_text(slot.value("color_hex", Json()))});
  }
  return rows;
}

// Returns how many uploads were written; two uploads that clean to the same name count as two.
// `replaced` may be null when the caller does not need the names.
int save_uploads(const fs::path& folder, const std::vector<const web::FileStorage*>& uploads,
                 std::vector<std::string>* replaced) {
  int count = 0;
  for (const web::FileStorage* upload : uploads) {
    if (!upload || upload->filename().empty()) continue;
    const std::string name = app::files::safe_file_name(upload->filename());
    // A name can be non-empty as sent and still have nothing left after cleaning, so it is tested
    // a second time.
    if (name.empty()) continue;
    // The folder is made only once there is a file to put in it, so a form without uploads leaves
    // no empty folder behind.
    app::files::ensure_folder(folder);
    // Must be asked before the upload is written; afterwards every name would look like a replaced
    // file.
    if (replaced && app::files::is_stored_file(folder / name)) replaced->push_back(name);
    app::files::save_upload(*upload, folder / name);
    ++count;
  }
  return count;
}

namespace {

// A file field left blank still arrives as an upload with an empty file name. It is passed over,
// not refused.
bool named(const web::FileStorage* upload) {
  return upload && !upload->filename().empty();
}

// "Foto.JPG" gives "jpg"; a name without a dot comes back whole, so "README" gives "readme". Only
// the letters A to Z are lowered.
std::string lower_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

// The name is judged first, then the content is checked against the kind its extension claims.
// Both refusals can tell the user which kinds are taken.
support::Outcome<> check_image(const web::FileStorage& upload) {
  const std::string takes =
      "Bilder k\u00f6nnen " + app::upload_kinds::kinds_text({IMAGE_EXT.begin(), IMAGE_EXT.end()}) + " sein.";
  if (!is_image_name(upload.filename()))
    return support::Outcome<>::refused("\u201e" + app::upload_kinds::display_name(upload.filename()) +
                                       "\u201c wird nicht als Bild genommen. " + takes);
  return app::upload_kinds::check_content(upload, lower_extension(upload.filename()), takes);
}

// Only files named as 3MF have their content checked, since the print data is read from them; any
// other kind passes.
support::Outcome<> check_file(const web::FileStorage& upload) {
  if (!is_3mf_name(upload.filename())) return support::Outcome<>::ok({});
  return app::upload_kinds::check_content(upload, "3mf", app::print_data::NOT_A_3MF_ARCHIVE);
}

// Collects a sentence for every refused upload instead of stopping at the first, so the user
// learns of all of them at once. Files come before pictures.
std::vector<std::string> upload_refusals(const ArticleUploads& uploads) {
  std::vector<std::string> out;
  for (const web::FileStorage* f : uploads.files)
    if (named(f))
      if (const auto taken = check_file(*f); !taken) out.push_back(taken.error());
  for (const web::FileStorage* f : uploads.images)
    if (named(f))
      if (const auto taken = check_image(*f); !taken) out.push_back(taken.error());
  return out;
}

// Stores the uploads of an article just created; its row must exist already, because the results
// are written to it by UPDATE. The files have to be in the folder before the thumbnail is chosen,
// since that choice looks at what is stored there. Returns the number of files, then of pictures.
std::pair<int, int> save_new_uploads(sql::Connection& db, const web::MultiDict& form, const ArticleUploads& uploads,
                                     std::int64_t article_id, std::string_view kind) {
  const int n_files = save_uploads(folder(article_id, app::print_data::FILES_FOLDER), uploads.files);
  std::vector<const web::FileStorage*> pictures;
  for (const web::FileStorage* f : uploads.images)
    if (f && !f->filename().empty() && is_image_name(f->filename())) pictures.push_back(f);
  const int n_images = save_uploads(folder(article_id, app::print_data::IMAGES_FOLDER), pictures);

  // Every file in the folder becomes a delivery file, replacing the form's selection. The names
  // are taken from the folder and not from the uploads, because cleaning may have changed them.
  if (n_files > 0 && kind == "digital") {
    Json names = Json::array();
    for (const auto& f : files(article_id)) names.push_back(f.name);
    db.execute("UPDATE articles SET delivery_files = ? WHERE id = ?", {dumps(names), article_id});
  }
  // Stored sorted, as the picture section's own hide action stores them.
  std::set<std::string> hidden;
  // The form names the picture by the file as the user had it, while the stored file has a cleaned
  // name. The key is taken apart, its file name cleaned the same way and put together again, or it
  // would not match the stored picture.
  for (const std::string& value : form.getlist("hide_image")) {
    const auto [file, plate] = app::print_data::split_plate(value);
    hidden.insert(app::print_data::plate_key(app::files::safe_file_name(file), plate));
  }
  Json hidden_json = Json::array();
  for (const auto& key : hidden) hidden_json.push_back(key);
  // Comes after the hidden keys are collected so that a hidden picture is not chosen as the
  // thumbnail.
  const auto thumb = app::print_data::auto_thumb(CatalogueFiles(), article_id, hidden);
  db.execute("UPDATE articles SET hidden_images = ?, thumb = ? WHERE id = ?",
             {hidden.empty() ? sql::Value() : sql::Value(dumps(hidden_json)), opt_or_null(thumb), article_id});
  return {n_files, n_images};
}

// Creates an article, or updates `a` when one is given. Input the user can correct comes back as a
// refusal; anything else that goes wrong is thrown after the rollback and after a newly made
// folder has been removed.
support::Outcome<SavedArticle> save_article(sql::Connection& db, const web::MultiDict& form,
                                            const ArticleUploads& uploads, const std::optional<sql::Row>& a) {
  using Result = support::Outcome<SavedArticle>;
  const std::string name = stripped(form.get("name"));
  if (name.empty()) return Result::refused("Bitte einen Namen angeben.");
  // The selling price is money: whole cents within the bounds; nothing
  // typed that cannot be read is stored as empty.
  if (const auto readable = number_refusal(form); !readable) return Result::refused(readable.errors());
  // Checked before the transaction, so a refused upload means that neither a row nor a file has
  // been written.
  if (std::vector<std::string> refused = upload_refusals(uploads); !refused.empty())
    return Result::refused(std::move(refused));
  const std::string sku = clean_skus(form.get("sku")).value_or("");
  // The article's own id; 0 for a new article, which no stored article has.
  const std::int64_t own_id = a ? (*a)["id"].as_int() : 0;

  // Each way through the transaction's function sets this, the SKU conflict as well as the
  // successful save, so it can be dereferenced at the end. An exception leaves before that point.
  std::optional<Result> result;
  std::optional<fs::path> created_folder;
  try {
    db.transaction([&] {
      // own_id keeps an article from conflicting with its own SKU when it is saved again.
      if (auto conflict = sku_conflict(db, sku, own_id)) {
        const sql::Row& other = conflict->second;
        const sql::Value& number = other["article_number"];
        result = Result::refused(
            "Die Shop-SKU \u201e" + conflict->first + "\u201c hat schon " +
            number_label(number.is_int() ? std::optional<std::int64_t>(number.as_int()) : std::nullopt) + " \u201e" +
            text_only(other["name"]) + "\u201c.");
        // Leaves only the transaction's function, before its first write; the refusal is returned
        // below.
        return;
      }

      const std::string form_kind = form.get("kind", "");
      // The form's three kinds are stored in two columns: "individuell" becomes kind "druck" with
      // individual set, "digital" stays "digital", and any other value, also a missing one, counts
      // as "druck".
      const std::string kind = form_kind == "digital" ? "digital" : "druck";
      const bool individual = form_kind == "individuell";
      std::vector<std::pair<std::string, sql::Value>> values = form_columns(form, name, sku, kind, individual);

      std::int64_t article_id = 0;
      Counts counts;
      // Only the branch for a new article stores uploads and counts them; an edit changes the
      // columns here and leaves the folders alone.
      if (a) {
        article_id = own_id;
        std::string sets;
        std::vector<sql::Value> params;
        for (const auto& [column, value] : values) {
          sets += (sets.empty() ? "" : ", ") + column + " = ?";
          params.push_back(value);
        }
        // The id goes in last because its placeholder, in the WHERE clause, follows those of the
        // columns.
        params.emplace_back(article_id);
        db.execute("UPDATE articles SET " + sets + ", updated_at = datetime('now') WHERE id = ?", sql::Params(params));
      } else {
        // Only a new article draws a number; an update does not touch the column.
        values.emplace_back("article_number", draw_number(db));
        std::string columns, marks;
        std::vector<sql::Value> params;
        for (const auto& [column, value] : values) {
          columns += (columns.empty() ? "" : ", ") + column;
          marks += marks.empty() ? "?" : ", ?";
          params.push_back(value);
        }
        db.execute("INSERT INTO articles (" + columns + ") VALUES (" + marks + ")", sql::Params(params));
        // Has to be asked right after the INSERT, before another insert on this connection changes
        // the answer.
        article_id = db.last_insert_rowid();
        // The id is free again when this save fails (no AUTOINCREMENT):
        // files written for it must not pass on to the next article.
        const fs::path article_folder = folder(article_id, app::print_data::FILES_FOLDER).parent_path();
        std::error_code ec;
        // Remembered only if the folder was not there before, so the cleanup never deletes files
        // it did not bring. It is set before the uploads are written, so a failure halfway through
        // them is covered as well.
        if (!fs::exists(article_folder, ec)) created_folder = article_folder;
        const auto [f, i] = save_new_uploads(db, form, uploads, article_id, kind);
        counts = {f, i};
      }

      const CatalogueFiles catalogue;
      // For a digital article the list is empty, which makes apply_print_files take the filament
      // rows from the form.
      const std::vector<std::string> sliced =
          kind == "druck" ? app::print_data::sliced_files(catalogue, article_id) : std::vector<std::string>();
      // Read from `a`, the row as it was loaded before this save. A new article is never legacy,
      // so its print_files column is always set.
      const bool legacy = a && !app::print_data::print_files(*a);
      // Runs after the form's columns are stored, because the hours from sliced files must win
      // over the typed ones, and after a new article's uploads, which may contain those files.
      const std::string note = apply_print_files(db, article_id, sliced, posted_rows(form), legacy);
      write_accessories(db, form, article_id);
      // The print data summary is shown only for a new article; an edit answers with the plain
      // sentence.
      result = Result::ok({article_id, a ? "Artikel wurde gespeichert." : created_message(counts, note)});
    });
  } catch (...) {
    // A rollback undoes the rows but not the files on disk, so the new folder has to be removed by
    // hand.
    if (created_folder) remove_new_folder(*created_folder);
    throw;
  }
  return std::move(*result);
}

// Answers the form with the print data of one uploaded 3MF, before any article is saved. A refusal
// has "ok" false and a message; a file that opens but has no sliced data also sends its pictures,
// so the form can still show them.
nlohmann::json read_upload_answer(const web::FileStorage* upload) {
  const nlohmann::json refusal = {{"ok", false}, {"message", "Nur 3MF-Dateien enthalten Druckdaten."}};
  if (!upload || upload->filename().empty()) return refusal;
  const std::string lowered = support::text::lower(upload->filename());
  // The length is tested first: for "3mf", size() - 4 would wrap round to a huge position and
  // compare would throw.
  if (lowered.size() < 4 || lowered.compare(lowered.size() - 4, 4, ".3mf") != 0) return refusal;
  if (const auto taken = check_file(*upload); !taken) return {{"ok", false}, {"message", taken.error()}};

  // The copy is named by a fresh token and not by the upload's own file name, which plays no part
  // in the path.
  const fs::path path = app::files::import_dir() / ("druckdaten-" + app::files::new_token() + ".3mf");
  // The copy goes in every case, also when a reader throws.
  struct Removal {
    // Only a reference, so `path` must be declared before this object and thereby outlive it.
    const fs::path& path;
    ~Removal() {
      // A destructor must not throw, least of all while a reader's exception is passing through,
      // so an error in removing is dropped.
      std::error_code ec;
      fs::remove(path, ec);
    }
  } removal{path};

  // Comes after `removal` exists, so a copy that breaks off halfway is removed too.
  upload->save(path);
  const std::optional<app::print_data::PrintData> data = app::print_data::read_print_data(path);
  const std::optional<std::string> preview = app::print_data::threemf_thumb(path);
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> plates;
  for (const std::int64_t plate : app::print_data::threemf_plate_images(path))
    plates.emplace_back(plate, app::print_data::threemf_plate_png(path, plate));

  const auto data_url = [](const std::string& bytes) {
    return "data:image/png;base64," + support::encoding::base64(bytes);
  };
  // Empty bytes count as no picture; otherwise the form would get a data address with nothing in
  // it.
  const std::optional<std::string> thumb =
      preview && !preview->empty() ? std::optional(data_url(*preview)) : std::nullopt;
  nlohmann::json thumbs = nlohmann::json::array();
  for (const auto& [plate, bytes] : plates)
    if (bytes && !bytes->empty()) thumbs.push_back({{"plate", plate}, {"url", data_url(*bytes)}});
  // A file without plate pictures still shows its general preview, as a single entry whose plate
  // is null.
  if (thumbs.empty() && thumb) thumbs.push_back({{"plate", nullptr}, {"url", *thumb}});
  const nlohmann::json thumb_json = thumb ? nlohmann::json(*thumb) : nlohmann::json(nullptr);

  if (!data)
    return {{"ok", false},
            {"thumb", thumb_json},
            {"thumbs", thumbs},
            {"message", "In dieser Datei stehen keine Druckdaten."}};
  // "project" lets the form tell an unsliced project from a file without any print data, where the
  // key is absent.
  if (data->source != app::print_data::SOURCE_SLICE)
    return {{"ok", false},
            {"project", true},
            {"thumb", thumb_json},
            {"thumbs", thumbs},
            {"message",
             "Projektdatei ohne Slice-Ergebnis \u2013 Druckdaten von Hand eintragen oder im "
             "Slicer die geslicte Datei (.gcode.3mf) exportieren."}};
  nlohmann::json out = {{"ok", true}, {"thumbs", thumbs}};
  const Json source = to_json(app::print_data::source_json(app::db::get_db(), upload->filename(), *data, thumb));
  // Copied last, so a field of the source with the same name as one set above would replace it.
  for (const auto& [key, value] : source.items()) out[key] = nlohmann::json(value);
  return out;
}

}  // namespace app::articles
