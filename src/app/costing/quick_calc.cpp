// The quick price calculator's page values, the reading of its posted parts
// and their hand-over to the new-order form.
#include "app/core/numbers.h"
#include "app/costing/quick_calc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/costing/cost_rates.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/costing/filaments.h"
#include "app/core/formatting.h"
#include "app/db/settings.h"
#include "app/core/nav.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"
#include "web/context.h"

namespace app::costing::quick_calc {

namespace {

using Json = support::json::Value;

// The value's own text: whole JSON numbers in digits, reals in their
// shortest text ("2.0"), true/false as "True"/"False".
std::string raw_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_integer()) {
    // Unsigned values are also integers, so they are asked for first: read as a signed 64-bit
    // number, one above 9223372036854775807 would change.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    return support::int_str(value.get<std::int64_t>());
  }
  if (value.is_number_float()) return support::float_str(value.get<double>());
  if (value.is_null()) return "None";
  // What is left is an array or an object, given as its JSON text.
  return support::json::dumps(value, support::json::DumpOptions::unicode());
}

// A member as text: missing, null, false, the number 0 and "" give "".
std::string text_of(const Json& value) {
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return {};
  // Only the JSON number 0 counts as empty. The text "0" stays "0", so a typed zero is told apart
  // from an unset number.
  if (value.is_number() && value.get<double>() == 0) return {};
  return raw_text(value);
}

const Json& member(const Json& object, const char* name) {
  // One null for the whole program, so that a reference can be returned for a missing member too.
  // A reference to a member that was found is valid only as long as its object, so do not pass a
  // temporary.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

// The first `limit` code points.
std::string cut(const std::string& text, std::size_t limit) {
  // The position moves by whole code points, so the cut never splits a UTF-8 sequence: "ü" takes
  // two bytes but counts once.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count)
    support::encoding::next_code_point(text, pos);
  return text.substr(0, pos);
}

Json number_or_null(std::optional<double> value) {
  return value ? Json(*value) : Json(nullptr);
}

// Round half to even on the exact value, as the order editor keeps totals.
std::optional<double> total(std::optional<double> value, double quantity, int digits) {
  // Scales a value for one piece to all pieces: 12.5 g at quantity 3 gives 37.5. A missing value
  // stays missing instead of becoming 0.
  if (!value) return std::nullopt;
  return support::round_to(*value * quantity, digits);
}

// One filament of a part as read_rows leaves it: texts cut to length, grams for a single piece. A
// missing or out-of-range number is empty, not 0.
struct FilamentRow {
  std::string manufacturer, material, color, color_hex;
  std::optional<double> grams, price_per_kg;
};

std::vector<FilamentRow> read_rows(const Json& filaments) {
  std::vector<FilamentRow> rows;
  // Only a text holding a JSON array carries rows.
  if (!filaments.is_string()) return rows;
  // The rows arrive as JSON inside a JSON text, hence the second parse. Text that does not parse
  // gives no rows rather than an error.
  std::string text = filaments.get<std::string>();
  if (text.empty()) text = "[]";
  Json parsed;
  try {
    parsed = support::json::parse(text);
  } catch (const support::json::ParseError&) {
    return rows;
  }
  if (!parsed.is_array()) return rows;
  // The limit counts the elements looked at, not the rows kept. negative_inputs stops at the same
  // element, so both judge the same rows; change the two together.
  const std::size_t looked_at = std::min(parsed.size(), MAX_ROWS);
  for (std::size_t i = 0; i < looked_at; ++i) {
    const Json& element = parsed[i];
    if (!element.is_object()) continue;
    FilamentRow row;
    row.manufacturer = cut(text_of(member(element, "manufacturer")), 80);
    row.material = cut(text_of(member(element, "material")), 80);
    row.color = cut(text_of(member(element, "color")), 80);
    row.color_hex = cut(text_of(member(element, "color_hex")), 40);
    row.grams = number_in_range(member(element, "grams"), 0, 100000);
    row.price_per_kg = number_in_range(member(element, "price_per_kg"), 0, 100000);
    // A row needs a material, a colour or grams; a manufacturer, colour code or price alone is
    // dropped. Grams of 0 are enough, since the test asks whether a number is there, not whether
    // it is positive.
    if (!row.material.empty() || !row.color.empty() || row.grams) rows.push_back(std::move(row));
  }
  return rows;
}

jinja::Value optional_number(std::optional<double> value) {
  return value ? jinja::Value(*value) : jinja::Value::none();
}

}  // namespace

// Reads typed text and JSON numbers by the same path, through their text. Both bounds are
// included, and a number outside them gives nullopt instead of being clamped: with 0 to 10000,
// 10001 is as good as no input.
std::optional<double> number_in_range(const Json& value, double low, double high) {
  if (value.is_null()) return std::nullopt;
  const std::string raw = raw_text(value);
  std::string text;
  // Spaces inside the number go as well, so "1 200,5" is read as 1200.5.
  for (char c : support::text::strip(raw)) {
    if (c != ' ') text += c;
  }
  const auto number = numbers::read_german_decimal(text);
  // NaN needs its own test because it is neither below the low bound nor above the high one.
  if (!number || std::isnan(*number) || *number < low || *number > high) return std::nullopt;
  return *number;
}

// The parts worth keeping from the posted JSON, unchanged and in order. Missing, unreadable or
// non-array input gives an empty list, which hand_over takes as nothing to hand over.
std::vector<Json> read_parts(const web::MultiDict& form) {
  std::string text = form.get("parts", "");
  if (text.empty()) text = "[]";
  Json parsed;
  try {
    parsed = support::json::parse(text);
  } catch (const support::json::ParseError&) {
    return {};
  }
  std::vector<Json> parts;
  if (!parsed.is_array()) return parts;
  for (const Json& part : parsed) {
    if (!part.is_object()) continue;
    static constexpr const char* filled_members[] = {"description", "filaments", "hours", "labor_minutes"};
    // Quantity, price and markup are not looked at, so a part that has only those is dropped. The
    // number 0 does not fill a member, because text_of turns it into empty text.
    const bool filled = std::any_of(std::begin(filled_members), std::end(filled_members), [&](const char* name) {
      return !support::text::strip(text_of(member(part, name))).empty();
    });
    if (!filled) continue;
    parts.push_back(part);
    // Here the limit counts parts kept, so empty ones in between do not use it up.
    if (parts.size() == MAX_PARTS) break;
  }
  return parts;
}

// Turns a part, whose values hold for one piece, into an order item, whose grams, hours, labour
// and price hold for all pieces. Values out of range become null without a message, so hand_over
// runs negative_inputs before it.
Json read_item(const Json& part) {
  std::optional<double> quantity_number = number_in_range(member(part, "quantity"), 0, 10000);
  // A missing, unreadable or out-of-range quantity and 0 all count as one piece.
  double quantity = quantity_number && *quantity_number != 0 ? *quantity_number : 1;
  // Rounds halves up to whole pieces, and never below one: 2.5 gives floor(3.0) = 3, while 0.3
  // gives 0 and is raised to 1.
  quantity = std::max(1.0, std::floor(quantity + 0.5));

  const std::vector<FilamentRow> rows = read_rows(member(part, "filaments"));
  std::optional<double> grams_total;
  for (const auto& row : rows) {
    // The total exists once a single row states its grams, even 0. Without that it stays empty, so
    // unknown weight is not stored as no weight.
    if (row.grams) grams_total = 0.0;
  }
  if (grams_total) {
    double sum = 0;
    for (const auto& row : rows) sum += row.grams.value_or(0);
    grams_total = sum;
  }
  std::optional<double> price_per_kg;
  const auto first_priced =
      std::find_if(rows.begin(), rows.end(), [](const FilamentRow& row) { return row.price_per_kg.has_value(); });
  if (first_priced != rows.end()) {
    // The price is the mean weighted by grams: 100 g at 20 and 50 g at 26 give (2000 + 1300) / 150
    // = 22. Total grams times this price thus equals the sum of the rows' known costs.
    if (grams_total && *grams_total != 0) {
      double cost = 0;
      for (const auto& row : rows) {
        if (row.price_per_kg) cost += row.grams.value_or(0) * *row.price_per_kg;
      }
      price_per_kg = cost / *grams_total;
    } else {
      // Without grams, or with a sum of 0, there is nothing to weigh by and the mean would divide
      // by zero, so the first price given stands.
      price_per_kg = first_priced->price_per_kg;
    }
  }

  const auto hours = number_in_range(member(part, "hours"), 0, 10000);
  const auto labor = number_in_range(member(part, "labor_minutes"), 0, 100000);
  // A price counts only when marked as typed by hand. Both the text "1" and the number 1 mark it;
  // true does not, as its text is "True".
  const std::optional<double> manual_price =
      text_of(member(part, "price_manual")) == "1" ? number_in_range(member(part, "price"), 0, 10000000) : std::nullopt;
  const auto markup = number_in_range(member(part, "markup_percent"), 0, 100000);

  // Materials and manufacturers are collected once each, colours once per row: PLA in "Rot" and
  // PLA in "Blau" give the material "PLA" and the colour "Rot · Blau".
  std::vector<std::string> materials, manufacturers, colors, codes;
  Json filament_rows = Json::array();
  for (const auto& row : rows) {
    if (!row.material.empty() && std::find(materials.begin(), materials.end(), row.material) == materials.end())
      materials.push_back(row.material);
    if (!row.manufacturer.empty() &&
        std::find(manufacturers.begin(), manufacturers.end(), row.manufacturer) == manufacturers.end())
      manufacturers.push_back(row.manufacturer);
    if (!row.color.empty()) colors.push_back(row.color);
    std::size_t start = 0;
    while (start <= row.color_hex.size()) {
      // Without a further ";" find returns npos, which is brought down to the text's end; start
      // then moves past the end and the loop stops. Empty pieces are left out: "#DC2626;;#2563EB"
      // gives two codes.
      const std::size_t end = std::min(row.color_hex.find(';', start), row.color_hex.size());
      if (end > start) codes.push_back(row.color_hex.substr(start, end - start));
      start = end + 1;
    }
    Json entry = Json::object();
    entry["manufacturer"] = row.manufacturer;
    entry["material"] = row.material;
    entry["color"] = row.color;
    entry["color_hex"] = row.color_hex;
    entry["grams"] = number_or_null(row.grams);
    entry["price_per_kg"] = number_or_null(row.price_per_kg);
    filament_rows.push_back(std::move(entry));
  }
  const std::string color_hex = cut(support::text::join(codes, ";"), 200);

  Json item = Json::object();
  item["description"] = cut(std::string(support::text::strip(text_of(member(part, "description")))), 200);
  // The rows are stored as JSON text and keep their grams for one piece, while filament_grams
  // below covers all pieces. UsageCounts reads this text to count the part for each of its
  // filaments.
  item["filaments"] =
      rows.empty() ? Json(nullptr) : Json(support::json::dumps(filament_rows, support::json::DumpOptions::unicode()));
  item["material"] = support::text::join(materials, ", ");
  // Named only when the rows agree on one manufacturer; rows without one do not count against it.
  item["manufacturer"] = manufacturers.size() == 1 ? manufacturers.front() : std::string();
  item["color"] = support::text::join(colors, " \u00b7 ");
  item["color_hex"] = color_hex.empty() ? Json(nullptr) : Json(color_hex);
  item["filament_grams"] = number_or_null(total(grams_total, quantity, 4));
  // A price per kilogram is a rate, like the markup percentage, so neither is multiplied by the
  // quantity.
  item["filament_price_per_kg"] = number_or_null(price_per_kg);
  item["print_time_hours"] = number_or_null(total(hours, quantity, 4));
  item["labor_minutes"] = number_or_null(total(labor, quantity, 4));
  item["item_price"] = number_or_null(total(manual_price, quantity, 2));
  item["markup_percent"] = number_or_null(markup);
  // A single piece is stored as null; a number appears only from 2 upwards.
  item["quantity"] = quantity > 1 ? Json(static_cast<std::int64_t>(quantity)) : Json(nullptr);
  return item;
}

// Keeps the input as text, even where it does not read as a number, so that the page can show it
// again after a refusal. The values are those of one piece, not the totals of read_item.
Json draft_entry(const Json& part) {
  Json entry = Json::object();
  for (const char* name :
       {"description", "filaments", "hours", "labor_minutes", "quantity", "markup_input", "price", "price_manual"})
    entry[name] = cut(text_of(member(part, name)), 4000);
  return entry;
}

// Finds the negative numbers that read_item would silently turn into null. Each entry names a part
// by its position in `parts`, counted from 1, with its fields, as in "Teil 2 (Druckzeit, Gramm)".
std::vector<std::string> negative_inputs(const std::vector<Json>& parts) {
  static const double unbounded = std::numeric_limits<double>::infinity();
  auto negative = [](const Json& value) {
    // Infinite bounds let negative numbers through number_in_range, which would otherwise report
    // them as missing. Text that is no number is not negative and passes.
    const auto number = number_in_range(value, -unbounded, unbounded);
    return number && *number < 0;
  };
  std::vector<std::string> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Json& part = parts[i];
    std::vector<std::string> labels;
    if (negative(member(part, "quantity"))) labels.push_back("Menge");
    if (negative(member(part, "hours"))) labels.push_back("Druckzeit");
    if (negative(member(part, "labor_minutes"))) labels.push_back("Arbeitszeit");
    // Checked only for a price typed by hand, because read_item ignores any other.
    if (text_of(member(part, "price_manual")) == "1" && negative(member(part, "price"))) labels.push_back("Preis");
    if (negative(member(part, "markup_percent"))) labels.push_back("Aufschlag");
    // Two flags for all rows, so that several negative rows name each label just once.
    bool grams = false, price = false;
    const Json& filaments = member(part, "filaments");
    if (filaments.is_string()) {
      // Filament text that does not parse has no negative rows, matching read_rows, which takes no
      // rows from it.
      try {
        const Json rows = support::json::parse(filaments.get<std::string>());
        if (rows.is_array()) {
          for (std::size_t r = 0; r < std::min(rows.size(), MAX_ROWS); ++r) {
            grams = grams || negative(member(rows[r], "grams"));
            price = price || negative(member(rows[r], "price_per_kg"));
          }
        }
      } catch (const support::json::ParseError&) {
      }
    }
    if (grams) labels.push_back("Gramm");
    if (price) labels.push_back("Preis pro kg");
    if (!labels.empty())
      found.push_back("Teil " + std::to_string(i + 1) + " (" + support::text::join(labels, ", ") + ")");
  }
  return found;
}

std::optional<nlohmann::json> order_items(nlohmann::json items) {
  // A lone object is wrapped, so that one item and a list of items look alike to the caller. Null
  // and an empty list give nullopt; any other value passes unchanged.
  if (items.is_object()) items = nlohmann::json::array({items});
  if (items.is_null() || (items.is_array() && items.empty())) return std::nullopt;
  return items;
}

jinja::Dict page_context(sql::Connection& db, const nlohmann::json& draft) {
  const costing::CostRates rates = costing::settings_rates(db);
  jinja::Dict context;
  // Power and electricity price stay none when they are not set, whereas the rates below fall back
  // to 0.
  context.set("power_watts", optional_number(db::get_setting_float(db, app::settings::PRINTER_POWER_KEY)));
  context.set("electricity_price", optional_number(db::get_setting_float(db, app::settings::ELECTRICITY_PRICE_KEY)));
  jinja::Dict rate_values;
  rate_values.set("machine", jinja::Value(costing::value_or_zero(rates[costing::MACHINE_RATE_KEY])));
  rate_values.set("buffer", jinja::Value(costing::value_or_zero(rates[costing::FAILURE_BUFFER_KEY])));
  rate_values.set("labor", jinja::Value(costing::value_or_zero(rates[costing::LABOR_RATE_KEY])));
  rate_values.set("packaging", jinja::Value(costing::value_or_zero(rates[costing::PACKAGING_KEY])));
  context.set("rates", jinja::Value(std::move(rate_values)));
  const app::settings::Pricing pricing = app::settings::get_pricing(db);
  jinja::Dict pricing_values;
  pricing_values.set("mode", jinja::Value(pricing.mode));
  pricing_values.set("percent", jinja::Value(pricing.percent));
  pricing_values.set("markup", optional_number(pricing.markup));
  context.set("pricing", jinja::Value(std::move(pricing_values)));
  // The picker and the colour names come from one read of the list, row by
  // row, so that a long list is never held as rows.
  jinja::List picker;
  std::vector<std::pair<std::string, std::string>> listed;
  app::costing::filaments::for_each_filament(db, [&](const sql::Row& row) {
    picker.push_back(jinja::Value(app::costing::filaments::picker_entry(row).to_json()));
    // Collected in list order, which color_hex_by_name relies on: the first filament with a code
    // decides its colour name.
    listed.emplace_back(db::shown_text(row, "color"), db::shown_text(row, "color_hex"));
  });
  context.set("filaments", jinja::Value(std::move(picker)));
  jinja::Dict names;
  for (const auto& [name, hex] : app::costing::filaments::color_hex_by_name(listed)) names.set(name, jinja::Value(hex));
  context.set("color_names", jinja::Value(std::move(names)));
  // Only an array, the shape hand_over gives its drafts, reaches the page; anything else reads as
  // no draft.
  context.set("draft", draft.is_array() ? jinja::Value(draft) : jinja::Value::none());
  context.set("read_url", jinja::Value(nav::url_or("orders.read_print_data", {}, "/auftraege/druckdaten-lesen")));
  return context;
}

// Nullopt means that no part was filled in, which is not the same as a refusal. Otherwise the
// drafts come along with either outcome.
std::optional<HandOver> hand_over(const web::MultiDict& form) {
  const std::vector<Json> parts = read_parts(form);
  if (parts.empty()) return std::nullopt;
  nlohmann::json drafts = nlohmann::json::array();
  // Built before the check for negative values, since the refusal needs the drafts too.
  for (const Json& part : parts) drafts.push_back(nlohmann::json(draft_entry(part)));

  // Checked on the posted parts, not on finished items, where a negative value is already null.
  // One is enough to refuse them all, so no partial order is handed over.
  const std::vector<std::string> negative = negative_inputs(parts);
  if (!negative.empty()) {
    // Refused as a whole; the page shows the input again from the draft.
    const std::string message =
        "Negative Werte sind nicht möglich \u2013 bitte korrigieren: " + support::text::join(negative, ", ") + ".";
    return HandOver{std::move(drafts), support::Outcome<nlohmann::json>::refused(message)};
  }

  nlohmann::json items = nlohmann::json::array();
  // Items and drafts come from the same parts in the same order, so equal positions belong
  // together.
  for (const Json& part : parts) items.push_back(nlohmann::json(read_item(part)));
  return HandOver{std::move(drafts), support::Outcome<nlohmann::json>::ok(std::move(items))};
}

}  // namespace app::costing::quick_calc
