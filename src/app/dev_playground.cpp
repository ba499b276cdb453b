// The made-up printers, sample data and preview contexts of the developer
// preview pages.
#include "app/dev_playground.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "app/core/formatting.h"
#include "app/core/version.h"
#include "app/costing/filaments.h"
#include "app/instance_lock.h"
#include "app/print_files.h"
#include "app/printers/printer_http.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"

namespace app::dev_playground {

namespace fs = std::filesystem;
using Json = support::json::Value;

namespace {

// The sample lock of another PC.
constexpr const char* SAMPLE_HOST = "BUERO-PC";
// Display text in its final wording: sample_lock hands it on unchanged and nothing here parses it
// as a time.
constexpr const char* SAMPLE_SINCE = "14.03.2025, 08:12";
constexpr const char* SAMPLE_URL = "http://192.168.178.23:5000/";
// Stands in the sample beside the program's own STALE_AFTER_SECONDS, so the age is made up while
// the limit follows the real constant.
constexpr std::int64_t SAMPLE_HEARTBEAT_AGE = 4;

// Two sliced sample projects below the data folder, keyed as the drafts read them.
const std::vector<std::string>& project_a() {
  // A function-local static is built at the first call, and C++ guarantees a single construction
  // even when several threads arrive together. The path is kept in segments so that sample_thumb
  // can join it below whichever base folder it tries.
  static const std::vector<std::string> parts = {"kunden", "K-0001", "Auftrag-A-0028", "Teil-30",
                                                 "Beispiel-A.gcode.3mf"};
  return parts;
}
const std::vector<std::string>& project_b() {
  static const std::vector<std::string> parts = {"kunden", "K-0001", "Auftrag-A-0030", "Teil-34",
                                                 "Beispiel-B.gcode.3mf"};
  return parts;
}

// Without an argument the units are an empty array, not null, so a printer without such units
// still has a list to loop over. simulated_printer relies on this for its default.
Json ams_block(Json units = Json::array()) {
  return Json{{"units", std::move(units)}, {"external", nullptr}};
}

// The readings are Json rather than numbers so that a unit can pass nullptr for a value it does
// not report, as the "AMS lite" sample does.
Json unit(int id, const char* kind, Json humidity, Json temp, Json trays) {
  return Json{{"id", id},
              {"kind", kind},
              {"humidity", std::move(humidity)},
              {"temp", std::move(temp)},
              {"trays", std::move(trays)}};
}

// The fields that set the HTTP-connected samples apart. The label is looked up with the program's
// own kind_label, so a changed wording there shows up in the preview as well.
Json http_fields(const char* kind) {
  return Json{{"connection", "lan"},
              {"kind", kind},
              {"kind_label", std::string(app::printers::http::kind_label(kind))},
              {"beta", true}};
}

// `extra` behind `base`, replacing keys both have.
Json merged(Json base, const Json& extra) {
  // Works on the top level only: a nested value such as "ams" is replaced as a whole, not merged
  // key by key. With a base of {"progress": null}, an extra of {"progress": 63, "beta": true}
  // gives progress 63 and a new key "beta". The base is taken by value, so the caller's own object
  // stays as it was unless it was moved in.
  for (const auto& [key, value] : extra.items()) base[key] = value;
  return base;
}

// Null, numbers and empty text all count as no text, so callers may follow up with as_text without
// asking for the type first.
bool has_text(const sql::Value& v) {
  return v.is_text() && !v.as_text().empty();
}
std::string text_or(const sql::Value& v, std::string fallback = {}) {
  return has_text(v) ? v.as_text() : fallback;
}

// Keeps the column's type, so a number reaches the template as a number and can be calculated
// with. Null and the types not listed become JSON null.
Json cell(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Integer:
      return v.as_int();
    case sql::Value::Type::Real:
      return v.as_double();
    case sql::Value::Type::Text:
      return v.as_text();
    default:
      return nullptr;
  }
}

// Reads one configuration value that may have been stored as a string or as a path. The pointer
// form of any_cast yields null for another type instead of throwing, which lets the two be tried
// in turn. A missing key and a value of a third type both end as nullopt.
std::optional<std::string> config_text(const char* key) {
  const auto& values = web::current_app().config().values;
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (const auto* text = std::any_cast<std::string>(&it->second)) return *text;
  if (const auto* path = std::any_cast<fs::path>(&it->second)) return path->string();
  return std::nullopt;
}

// Takes the vector by value so that the records can be moved into the array; a caller passing a
// temporary pays for no copy of the records.
Json list_of(std::vector<Json> records) {
  Json list = Json::array();
  for (Json& record : records) list.push_back(std::move(record));
  return list;
}

// Without the first project the key "a" is absent, not null. A key that is present can still hold
// null, namely when sample_thumb found no image, so a template has to cope with both.
Json thumbs_of(bool with_a) {
  Json thumbs = Json::object();
  if (with_a) thumbs["a"] = sample_thumb(project_a());
  thumbs["b"] = sample_thumb(project_b());
  return thumbs;
}

}  // namespace

Json tray(int slot, const std::string& material, const std::string& name, const std::string& color,
          std::optional<int> remain, int weight, bool active) {
  // An unknown remainder leaves the grams null, which is different from 0 grams on a used-up
  // spool. Worked example: weight 250 and remain 33 give 82.5, which becomes 82, while remain 35
  // gives 87.5, which becomes 88. Dividing by 100.0 keeps the fraction that the rounding needs.
  Json grams = nullptr;
  // The default rounding mode rounds a half to the even neighbour.
  if (remain) grams = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(weight) * *remain / 100.0));
  return Json{{"slot", slot},
              {"empty", false},
              {"material", material},
              {"name", name},
              {"color", color},
              {"remain", remain ? Json(*remain) : Json(nullptr)},
              {"grams", std::move(grams)},
              {"active", active}};
}

// Carries the same eight keys as tray(), so a template can read either record without first asking
// which one it has. Only "empty" tells them apart reliably, since a filled slot may have null for
// remain and grams too.
Json empty_slot(int slot) {
  return Json{{"slot", slot},     {"empty", true},     {"material", ""},   {"name", ""},
              {"color", nullptr}, {"remain", nullptr}, {"grams", nullptr}, {"active", false}};
}

Json simulated_printer(std::int64_t pid, const std::string& name, const std::string& model, const Json& fields) {
  // The defaults describe a connected printer that reports data but has no job, so a caller names
  // only what differs. Adding a key here gives it to all simulated printers at once.
  Json record = Json{{"id", pid},
                     {"printer_name", name},
                     {"model", model},
                     {"simulated", true},
                     {"configured", true},
                     {"connection_state", "verbunden"},
                     {"last_error", nullptr},
                     {"last_message_at", "vor 3 s"},
                     {"state_label", nullptr},
                     {"gcode_state", nullptr},
                     {"progress", nullptr},
                     {"remaining_minutes", nullptr},
                     {"job_name", nullptr},
                     {"layer_num", nullptr},
                     {"total_layer_num", nullptr},
                     {"nozzle_temper", nullptr},
                     {"nozzle_target", nullptr},
                     {"bed_temper", nullptr},
                     {"bed_target", nullptr},
                     {"chamber_temper", nullptr},
                     {"has_print_data", true},
                     {"is_printing", false},
                     {"ams", ams_block()}};
  // The given fields come second and therefore win over the defaults, including over the empty AMS
  // block.
  return merged(std::move(record), fields);
}

std::vector<Json> simulated_printers() {
  // The trays cover the cases a page has to draw: an active spool, an empty slot and a spool with
  // unknown remainder (the nullopt). The weight of 1000 is written out for the active tray only
  // because the active flag follows it in the parameter list.
  const Json p1s_units = Json::array(
      {unit(1, "AMS", 21, 27.4,
            Json::array({tray(1, "PLA", "PLA Basic Schwarz", "#161616", 82),
                         tray(2, "PLA", "PLA Basic Weiß", "#F4F4F4", 45, 1000, true),
                         tray(3, "PLA", "PLA Matte Ice Blue", "#9CDBD9", 12), empty_slot(4)})),
       unit(2, "AMS", 38, 26.9,
            Json::array({tray(1, "PETG", "PETG HF Rot", "#C8102E", 90), tray(2, "PETG", "PETG HF Grau", "#8E9089", 64),
                         tray(3, "PETG", "PETG Translucent", "#D9E4E8", std::nullopt),
                         tray(4, "PETG", "PETG HF Orange", "#FF6A13", 33)})),
       unit(3, "AMS HT", 12, 45.0, Json::array({tray(1, "TPU", "TPU 95A Schwarz", "#1B1B1B", 71)}))});
  // Humidity and temperature are null here, so the preview also shows a unit without these
  // readings.
  const Json mini_units = Json::array({unit(
      1, "AMS lite", nullptr, nullptr,
      Json::array({tray(1, "PLA", "PLA Basic Gelb", "#F7D959", 55),
                   tray(2, "PLA", "PLA Basic Blau", "#0A2CA5", 20, 1000, true),
                   tray(3, "PLA", "PLA Silk Gold", "#D4AF37", 8), tray(4, "PLA", "PLA Basic Grün", "#00AE42", 100)}))});

  std::vector<Json> printers;
  // The order of these records matters: printer_list cuts from the end, and dashboard_page takes
  // the first one for its status card. A count of 1 therefore shows this printer. The ids start at
  // 2 because printer_list gives 1 to the configured printer.
  printers.push_back(simulated_printer(2, "P1S Werkstatt", "Bambu Lab P1S · 2 AMS + AMS HT",
                                       Json{{"state_label", "Druckt"},
                                            {"gcode_state", "RUNNING"},
                                            {"progress", 63},
                                            {"remaining_minutes", 142},
                                            {"job_name", "A-0035 · Testablauf Gehäuse"},
                                            {"layer_num", 188},
                                            {"total_layer_num", 300},
                                            {"is_printing", true},
                                            {"nozzle_temper", 219.6},
                                            {"nozzle_target", 220},
                                            {"bed_temper", 65},
                                            {"bed_target", 65},
                                            {"chamber_temper", 38},
                                            {"ams", ams_block(p1s_units)}}));
  // No chamber temperature is set, so the null default stays and the page meets a running printer
  // that lacks this value.
  printers.push_back(simulated_printer(3, "A1 mini", "Bambu Lab A1 mini · AMS lite",
                                       Json{{"state_label", "Druckt"},
                                            {"gcode_state", "RUNNING"},
                                            {"progress", 28},
                                            {"remaining_minutes", 205},
                                            {"is_printing", true},
                                            {"job_name", "A-0042 · teil 234"},
                                            {"layer_num", 41},
                                            {"total_layer_num", 150},
                                            {"nozzle_temper", 219},
                                            {"nozzle_target", 220},
                                            {"bed_temper", 60},
                                            {"bed_target", 60},
                                            {"ams", ams_block(mini_units)}}));
  // A disconnected printer: the job, layer and temperature fields keep their null defaults, and
  // has_print_data is switched off to match.
  printers.push_back(simulated_printer(
      4, "X1C Keller", "Bambu Lab X1 Carbon · AMS",
      Json{{"connection_state", "getrennt"}, {"last_message_at", "vor 2 h"}, {"has_print_data", false}}));
  // Two merges take place: the status fields go behind the HTTP fields here, and simulated_printer
  // then lays the result over its defaults. The AMS block is not named, so it keeps its empty list
  // of units.
  printers.push_back(simulated_printer(5, "Voron 2.4", "Klipper (Moonraker)",
                                       merged(http_fields("moonraker"), Json{{"state_label", "Druckt"},
                                                                             {"gcode_state", "RUNNING"},
                                                                             {"progress", 37},
                                                                             {"remaining_minutes", 40},
                                                                             {"is_printing", true},
                                                                             {"job_name", "Gehaeuse_v3"},
                                                                             {"layer_num", 12},
                                                                             {"total_layer_num", 80},
                                                                             {"nozzle_temper", 214.9},
                                                                             {"nozzle_target", 215},
                                                                             {"bed_temper", 59.9},
                                                                             {"bed_target", 60}})));
  // A paused job with progress and temperatures but no layer numbers. is_printing stays at its
  // default of false although a job name is set, so a page must not infer one from the other.
  printers.push_back(simulated_printer(6, "Prusa MK4", "PrusaLink",
                                       merged(http_fields("prusalink"), Json{{"state_label", "Eingriff nötig"},
                                                                             {"gcode_state", "PAUSE"},
                                                                             {"progress", 42},
                                                                             {"remaining_minutes", 50},
                                                                             {"job_name", "Halter_v18"},
                                                                             {"nozzle_temper", 215.2},
                                                                             {"nozzle_target", 215},
                                                                             {"bed_temper", 60.1},
                                                                             {"bed_target", 60}})));
  // The disconnected sample that also carries an error text; the X1C record above is disconnected
  // with last_error still null.
  printers.push_back(simulated_printer(
      7, "Ender 3 OctoPi", "OctoPrint",
      merged(http_fields("octoprint"),
             Json{{"connection_state", "getrennt"},
                  {"last_message_at", "vor 25 s"},
                  {"has_print_data", false},
                  {"last_error", "OctoPrint läuft, der Drucker ist dort aber nicht verbunden (Closed)."}})));
  return printers;
}

std::vector<Json> printer_list(const std::optional<std::string>& anzahl, const ConfiguredPrinters& configured) {
  // A missing parameter and a text that yields no number are treated alike, and the test below
  // lets 0 take the same way: all three lead to the uncut list.
  const std::optional<std::int64_t> count = anzahl ? support::parse_int(*anzahl) : std::nullopt;
  std::vector<Json> simulated = simulated_printers();
  if (count && *count != 0) {
    // A list slice [:count]: a negative count leaves out that many from the end.
    const auto size = static_cast<std::int64_t>(simulated.size());
    // The size is signed so that adding a negative count cannot wrap around. With six printers, 2
    // keeps ids 2 and 3, 10 keeps all six, -2 keeps four (ids 2 to 5), and -9 would give -3, which
    // is raised to 0 and leaves an empty list.
    const std::int64_t keep = *count > 0 ? std::min(*count, size) : std::max<std::int64_t>(size + *count, 0);
    // Can only shrink, since keep lies between 0 and the present size; no empty records are added
    // at the end.
    simulated.resize(static_cast<std::size_t>(keep));
    return simulated;
  }
  std::vector<Json> printers;
  // Called only on this path, so a cut list costs no lookup of the configured printers.
  const std::vector<Json> shown = configured();
  if (!shown.empty()) {
    // A copy, because the list is const and the id has to change. Whatever id the real printer
    // has, 1 keeps it apart from the simulated ids 2 to 7.
    Json first = shown.front();
    first["id"] = 1;
    printers.push_back(std::move(first));
  }
  for (Json& p : simulated) printers.push_back(std::move(p));
  return printers;
}

Json open_parts(sql::Connection& db, const std::string& back) {
  // emplace keeps the first code when a name turns up twice. The lookup further down uses stripped
  // lower-case names, so it finds only keys in that form.
  std::map<std::string, std::string> colour_table;
  for (auto& [name, code] : app::costing::filaments::color_hex_by_name(db)) colour_table.emplace(name, code);
  Json parts = Json::array();
  // The conditions drop NULLs silently: in SQL, a NULL order_type is not "!= 'standard'" and a
  // NULL print time is not "> 0", so such rows do not appear. Parts that are already printed do
  // appear and are marked by "printed".
  for (const sql::Row& row :
       db.query("SELECT i.id, i.description, i.material, i.color, i.color_hex, i.print_time_hours, i.printed_at, "
                "o.id AS order_id, o.order_number, c.name AS customer FROM order_items i "
                "JOIN orders o ON o.id = i.order_id JOIN customers c ON c.id = o.customer_id "
                "WHERE o.status IN ('angefragt', 'in_arbeit') AND o.order_type != 'standard' "
                "AND i.print_time_hours > 0 ORDER BY o.created_at, i.sort_order")) {
    std::string material;
    // Joins what is there with a single blank: "PLA" and "Schwarz" give "PLA Schwarz", and "PLA"
    // without a colour gives just "PLA", with no blank left over.
    for (const std::string& piece : {text_or(row["material"]), text_or(row["color"])}) {
      if (piece.empty()) continue;
      if (!material.empty()) material += " ";
      material += piece;
    }
    // The part's own colour code has priority; the filament table is asked by colour name only
    // when the part has none. If neither knows the colour, hex stays an empty string, not null.
    std::string hex = text_or(row["color_hex"]);
    if (hex.empty()) {
      const auto found = colour_table.find(support::text::lower(support::text::strip(text_or(row["color"]))));
      if (found != colour_table.end()) hex = found->second;
    }
    Json part = Json::object();
    part["id"] = row["id"].as_int();
    part["order"] = formatting::order_label(row["order_number"]);
    part["active"] = true;
    part["url"] =
        web::url_for("orders.show", {{"order_id", support::int_str(row["order_id"].as_int())}, {"back", back}});
    part["title"] = text_or(row["description"], "Teil");
    part["customer"] = cell(row["customer"]);
    part["hours"] = cell(row["print_time_hours"]);
    part["material"] = material;
    part["hex"] = hex;
    // Null and empty text both mean not printed yet; anything else in the column counts as
    // printed.
    part["printed"] =
        !row["printed_at"].is_null() && !(row["printed_at"].is_text() && row["printed_at"].as_text().empty());
    // Both keys are present but null: no part comes with a place in the plan.
    part["start"] = nullptr;
    part["printer"] = nullptr;
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string article_kind(std::string_view segment) {
  return segment == "digital" ? "digital" : "druck";
}

std::vector<fs::path> sample_bases(const fs::path& data_dir, const fs::path& database) {
  std::vector<fs::path> bases;
  if (!data_dir.empty()) bases.push_back(data_dir);
  // Added even when empty, which happens for a bare file name or a missing setting. The joined
  // sample path is then relative and is looked up from the working directory.
  bases.push_back(database.parent_path());
  return bases;
}

Json sample_thumb(const std::vector<fs::path>& bases, const std::vector<std::string>& parts) {
  for (const fs::path& base : bases) {
    fs::path path = base;
    for (const std::string& part : parts) path /= part;
    // A file that cannot be read and a project without an image are handled alike: the search goes
    // on with the next base folder instead of ending here.
    const auto summary = print_files::read_3mf(path);
    if (summary && summary->thumb && !summary->thumb->empty()) return *summary->thumb;
  }
  return nullptr;
}

Json sample_thumb(const std::vector<std::string>& parts) {
  // A setting that config_text cannot supply turns into an empty path, so a missing DATA_DIR is
  // simply left out by sample_bases.
  return sample_thumb(sample_bases(config_text("DATA_DIR").value_or(""), config_text("DATABASE").value_or("")), parts);
}

Json sample_lock(const std::optional<std::string>& ohne_netz) {
  // Only presence of text counts, not its meaning: "1" and "0" both hide the address, while an
  // empty value, as in "?ohne_netz=", leaves it visible.
  const bool offline = ohne_netz && !ohne_netz->empty();
  return Json{{"app_name", version::APP_NAME},
              {"foreign_host", SAMPLE_HOST},
              {"foreign_since", SAMPLE_SINCE},
              {"heartbeat_age", SAMPLE_HEARTBEAT_AGE},
              {"stale_after", static_cast<std::int64_t>(app::instance_lock::STALE_AFTER_SECONDS)},
              {"foreign_url", offline ? Json(nullptr) : Json(SAMPLE_URL)}};
}

Json printers_page(const std::optional<std::string>& anzahl, const ConfiguredPrinters& configured) {
  // "configured" is fixed at true, so a list cut down to nothing, as with anzahl = -6, shows the
  // page with no printers rather than the state of a shop that has not set any up.
  return Json{{"configured", true}, {"printers", list_of(printer_list(anzahl, configured))}, {"simulation", true}};
}

Json dashboard_page(Json dashboard, const std::optional<std::string>& anzahl, const ConfiguredPrinters& configured) {
  // Kept in a variable because it is used twice, as the whole list and for its first record;
  // building it twice would also ask for the configured printers twice.
  const Json printers = list_of(printer_list(anzahl, configured));
  // Replaces these keys in the context that was passed in and leaves its other keys as they are.
  dashboard["bambu"] = Json{{"configured", true}, {"printers", printers}};
  // With every printer cut away the card shows "no printer".
  dashboard["bambu_status"] = printers.empty() ? Json{{"configured", false}} : printers.front();
  dashboard["bambu_simulation"] = true;
  return dashboard;
}

Json planning_page(sql::Connection& db, const std::string& back, const std::optional<std::string>& anzahl,
                   const ConfiguredPrinters& configured) {
  Json printers = Json::array();
  // Reduces each record to the two fields used here. The record supplied by `configured` has to
  // carry printer_name as well; its id was already set to 1 by printer_list.
  for (const Json& p : printer_list(anzahl, configured))
    printers.push_back(Json{{"id", p["id"]}, {"name", p["printer_name"]}});
  Json values = Json::object();
  values["parts"] = open_parts(db, back);
  values["printers"] = std::move(printers);
  values["anchor"] = nullptr;
  values["simulation"] = true;
  return values;
}

Json catalogue_draft() {
  return Json{{"thumbs", thumbs_of(true)}};
}

// Differs from the form draft below only in showing both sample images instead of one.
Json article_page_draft(std::string_view segment) {
  return Json{{"kind", article_kind(segment)}, {"thumbs", thumbs_of(true)}};
}

Json article_form_draft(std::string_view segment) {
  return Json{{"kind", article_kind(segment)}, {"thumbs", thumbs_of(false)}};
}

Json costing_tile(sql::Connection& db, Json calc) {
  // The filaments and pricing are read from the database, while calc is handed through unchanged;
  // the caller has to supply it ready for the template.
  Json stored = Json::array();
  for (const app::costing::filaments::PickerEntry& f : app::costing::filaments::filaments_for_form(db))
    stored.push_back(Json(f.to_json()));
  const app::settings::Pricing pricing = app::settings::get_pricing(db);
  Json values = Json::object();
  values["filaments"] = std::move(stored);
  values["calc"] = std::move(calc);
  // An unset markup is passed as null, so the template can tell it from a markup of 0.
  values["pricing"] = Json{{"mode", pricing.mode},
                           {"percent", pricing.percent},
                           {"markup", pricing.markup ? Json(*pricing.markup) : Json(nullptr)}};
  return values;
}

}  // namespace app::dev_playground
