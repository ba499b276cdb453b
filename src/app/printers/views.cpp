/*
 * Builds the display record of each printer from the latest status its client holds.
 * printers_context loads the table rows and hands each to printer_view, which takes the HTTP path
 * or the Bambu path by the row's kind. Temperatures pass first through _number_or_none and then
 * through a range check, and null travels through both, so each ends as a plausible number or
 * null. Once a record is filled, without_live_values blanks what a lost connection has made stale;
 * it has to run last, or a later assignment would bring old values back.
 */
#include "app/printers/views.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "app/db/connection.h"
#include "app/printers/bambu_client.h"
#include "app/printers/printer_hints.h"
#include "app/printers/printer_http.h"
#include "support/numbers.h"

namespace app::printers::views {
using detail::_age_text;
using detail::_int_or_none;
using detail::_number_or_none;

namespace json = support::json;

namespace {

// A state that GCODE_STATE_LABELS does not know is shown as it came, so a new word still appears
// on the page; a value that is no string gives null.
json::Value label_of(const json::Value& state) {
  if (!state.is_string()) return nullptr;
  const std::string& word = state.get_ref<const std::string&>();
  for (const auto& [key, label] : GCODE_STATE_LABELS)
    if (key == word) return std::string(label);
  return word;
}

// A member of an object; null when missing or when `object` is no object.
json::Value member(const json::Value& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? json::Value() : *found;
}

// A section that is missing, null, empty or no object counts as an empty object.
json::Value section(const json::Value& object, const char* name) {
  // Since the result is an object in every case, calls can be nested: a missing level yields an
  // empty object, and the next lookup in it gives null.
  json::Value value = member(object, name);
  return value.is_object() ? value : json::Value::object();
}

bool non_empty_text(const json::Value& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

std::string text_or_empty(const json::Value& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

json::Value optional_json(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value();
}

template <typename T>
json::Value optional_json(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Has the same two keys as the result of _ams_view, so readers of "ams" need no extra case for
// HTTP printers.
json::Value empty_ams() {
  json::Value ams = json::Value::object();
  ams["units"] = json::Value::array();
  ams["external"] = nullptr;
  return ams;
}

// A column may hold a number where text is expected: 42 becomes "42". NULL stays absent rather
// than turning into empty text.
std::optional<std::string> column_text(const sql::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_text()) return value.as_text();
  if (value.is_int()) return std::to_string(value.as_int());
  return value.repr();
}

}  // namespace

json::Value PrintersContext::to_json() const {
  json::Value out = json::Value::object();
  out["configured"] = configured;
  out["printers"] = json::Value::array();
  for (const PrinterView& view : printers) out["printers"].push_back(view.shown);
  return out;
}

namespace detail {
json::Value _int_or_none(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // 9.2e18 lies just under the int64 maximum of about 9.223e18. Converting a double beyond that
    // range is undefined behaviour, so such values become null first. Within it the fraction is
    // cut towards zero: 12.9 gives 12 and -3.7 gives -3.
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return nullptr;
    return static_cast<std::int64_t>(std::trunc(x));
  }
  if (value.is_string()) {
    const auto parsed = support::parse_int(value.get_ref<const std::string&>());
    return parsed ? json::Value(*parsed) : json::Value();
  }
  return nullptr;
}

json::Value _number_or_none(const json::Value& value) {
  double x = 0;
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    x = value.get<double>();
  } else if (value.is_string()) {
    const auto parsed = support::parse_float(value.get_ref<const std::string&>());
    if (!parsed) return nullptr;
    x = *parsed;
  } else {
    return nullptr;
  }
  // "nan" and "inf" are no temperatures and would not survive the JSON answer.
  if (!std::isfinite(x)) return nullptr;
  // 60.0 becomes the integer 60, while 24.37 goes on to the rounding and becomes 24.4. The size
  // check keeps the cast inside the int64 range.
  if (x == std::floor(x) && std::fabs(x) < 9.2e18) return static_cast<std::int64_t>(x);
  return support::round_to(x, 1);
}
}  // namespace detail

namespace {
// `value` when it is a number within [low, high], else null.
json::Value _within(const json::Value& value, double low, double high) {
  if (!value.is_number()) return nullptr;
  const double x = value.get<double>();
  // Both bounds are inclusive. NaN compares false with either bound, so without the finite check
  // it would pass.
  if (!std::isfinite(x) || x < low || x > high) return nullptr;
  return value;
}
}  // namespace

namespace {

// Null is no number and comes back as null, so a failed conversion can be passed straight in. The
// same holds for the three checks below.
json::Value temperature_or_none(const json::Value& value) {
  return _within(value, TEMPERATURE_MIN, TEMPERATURE_MAX);
}
json::Value progress_or_none(const json::Value& value) {
  return _within(value, 0, static_cast<double>(PROGRESS_MAX));
}
json::Value remaining_or_none(const json::Value& value) {
  return _within(value, 0, static_cast<double>(REMAINING_MINUTES_MAX));
}
json::Value layer_or_none(const json::Value& value) {
  return _within(value, 0, static_cast<double>(LAYERS_MAX));
}

// The live values of a view whose connection is in error or lost: none.
void without_live_values(json::Value& view, printers::StateDetail& detail) {
  const json::Value& state = view["connection_state"];
  if (!state.is_string()) return;
  const std::string& word = state.get_ref<const std::string&>();
  if (word != printers::STATE_ERROR && word != printers::STATE_DISCONNECTED) return;
  // The keys stay in the record with null, so a page still finds each one. Filament, hints and
  // messages are not listed here and survive.
  for (const char* field :
       {"gcode_state", "state_label", "progress", "remaining_minutes", "job_name", "layer_num", "total_layer_num",
        "nozzle_temper", "nozzle_target", "bed_temper", "bed_target", "chamber_temper"})
    view[field] = nullptr;
  view["has_print_data"] = false;
  view["is_printing"] = false;
  // The print monitor decides by this value, so blanking the record alone would leave it acting on
  // an old state.
  detail = printers::StateDetail::none;
}

}  // namespace

namespace detail {
json::Value _age_text(std::optional<double> timestamp, double now) {
  if (!timestamp || *timestamp == 0) return nullptr;
  const double age = now - *timestamp;
  // 89.9 seconds reads "vor 89 s". From 90 on, only full minutes count: 90 is 1.5 minutes and
  // reads "vor 1 min", 150 reads "vor 2 min".
  if (age < 90) return "vor " + std::to_string(static_cast<std::int64_t>(std::trunc(age))) + " s";
  return "vor " + std::to_string(static_cast<std::int64_t>(std::floor(age / 60))) + " min";
}

json::Value _age_text(std::optional<double> timestamp) {
  return _age_text(timestamp, now_seconds());
}
}  // namespace detail

namespace {
json::Value _tray_view(const json::Value& tray, const json::Value& slot_label, bool active) {
  const std::string material = text_or_empty(member(tray, "tray_type"));
  std::string colour = text_or_empty(member(tray, "tray_color"));
  // Longer values such as "FF6A13FF" are cut to the six digits of an HTML colour, here "#FF6A13";
  // fewer than six leave the colour null.
  if (colour.size() > 6) colour.resize(6);
  json::Value remain = _int_or_none(member(tray, "remain"));
  // A negative remainder counts as unknown, and no grams are worked out from it.
  if (remain.is_number_integer() && remain.get<std::int64_t>() < 0) remain = nullptr;
  const json::Value weight = _int_or_none(member(tray, "tray_weight"));
  json::Value grams;
  // A weight of 0 is treated as not known: grams stay null instead of claiming an empty spool.
  if (!remain.is_null() && !weight.is_null() && weight.get<std::int64_t>() != 0) {
    // In doubles: exact for any real spool, and no overflow for absurd values.
    const double exact =
        static_cast<double>(weight.get<std::int64_t>()) * static_cast<double>(remain.get<std::int64_t>()) / 100.0;
    // `remain` is a percentage of the full weight: 1000 at 37 gives 370. The limit keeps the
    // rounded result within int64.
    if (std::fabs(exact) < 9.2e18) grams = support::round_to_int(exact);
  }
  const json::Value sub_brands = member(tray, "tray_sub_brands");
  json::Value view = json::Value::object();
  view["slot"] = slot_label;
  view["empty"] = material.empty();
  view["material"] = material;
  view["name"] = non_empty_text(sub_brands) ? sub_brands : json::Value(material);
  view["color"] = colour.size() == 6 ? json::Value("#" + colour) : json::Value();
  view["remain"] = remain;
  view["grams"] = grams;
  view["active"] = active;
  return view;
}

json::Value _ams_view(const json::Value& print_data) {
  const json::Value ams = section(print_data, "ams");
  const json::Value tray_now = _int_or_none(member(ams, "tray_now"));
  json::Value units = json::Value::array();
  const json::Value unit_list = member(ams, "ams");
  if (unit_list.is_array()) {
    for (const json::Value& unit : unit_list) {
      const json::Value unit_id_value = _int_or_none(member(unit, "id"));
      // A unit without a readable id counts as 0, as does a tray below, so it is still listed
      // instead of dropped.
      const std::int64_t unit_id = unit_id_value.is_null() ? 0 : unit_id_value.get<std::int64_t>();
      json::Value trays = json::Value::array();
      const json::Value tray_list = member(unit, "tray");
      if (tray_list.is_array()) {
        for (const json::Value& tray : tray_list) {
          const json::Value tray_id_value = _int_or_none(member(tray, "id"));
          const std::int64_t tray_id = tray_id_value.is_null() ? 0 : tray_id_value.get<std::int64_t>();
          // tray_now is compared with a number that runs across the units, four trays to each:
          // unit 1, tray 2 is 1 * 4 + 2 = 6. Without a tray_now no tray is active.
          const bool active = !tray_now.is_null() && tray_now.get<std::int64_t>() == unit_id * 4 + tray_id;
          trays.push_back(_tray_view(tray, tray_id + 1, active));
        }
      }
      // Ids from 128 on are shown as AMS HT and get a count of their own. Both counts start at 1:
      // id 0 becomes AMS 1, id 128 becomes AMS HT 1.
      const bool ht = unit_id >= 128;
      json::Value view = json::Value::object();
      view["id"] = ht ? unit_id - 127 : unit_id + 1;
      view["kind"] = ht ? "AMS HT" : "AMS";
      view["humidity"] = _int_or_none(member(unit, "humidity_raw"));
      const json::Value temp = member(unit, "temp");
      json::Value shown;
      if (!temp.is_null() && !(temp.is_string() && temp.get_ref<const std::string&>().empty())) {
        const json::Value number = temperature_or_none(_number_or_none(temp));
        if (!number.is_null()) shown = support::round_to(number.get<double>(), 1);
      }
      view["temp"] = shown;
      view["trays"] = std::move(trays);
      units.push_back(std::move(view));
    }
  }
  json::Value out = json::Value::object();
  out["units"] = std::move(units);
  const json::Value external = section(print_data, "vt_tray");
  // The external spool is shown only when it names a material; otherwise the key is null. A
  // tray_now of 254 marks it as the one in use.
  out["external"] = non_empty_text(member(external, "tray_type"))
                        ? _tray_view(external, "Extern", !tray_now.is_null() && tray_now.get<std::int64_t>() == 254)
                        : json::Value();
  return out;
}
}  // namespace

namespace {

// The status fields are typed already, so progress, minutes and layers need only their range
// checks. The keys "kind", "kind_label", "beta" and "printer_message" exist only in this record,
// "hints" only in the Bambu one.
PrinterView http_view(const PrinterRow& printer) {
  const printers::HttpPrinterStatus status = app::printers::http::get_status(printer.id);
  const printers::PrinterStatusData data = status.data.value_or(printers::PrinterStatusData{});
  const json::Value state = optional_json(data.gcode_state);
  json::Value view = json::Value::object();
  view["id"] = printer.id;
  view["configured"] = true;
  view["printer_name"] = optional_json(printer.name);
  view["connection"] = optional_json(printer.connection);
  view["kind"] = optional_json(printer.kind);
  view["kind_label"] = std::string(app::printers::http::kind_label(printer.kind.value_or("")));
  view["beta"] = true;
  view["connection_state"] = status.connection_state;
  view["last_error"] = optional_json(status.last_error);
  view["last_message_at"] = _age_text(status.last_message_at);
  // A label from the printer's own status wins; the table serves only when that is missing or
  // empty.
  view["state_label"] =
      data.state_label && !data.state_label->empty() ? json::Value(*data.state_label) : label_of(state);
  view["gcode_state"] = state;
  view["progress"] = progress_or_none(optional_json(data.progress));
  view["remaining_minutes"] = remaining_or_none(optional_json(data.remaining_minutes));
  view["job_name"] = optional_json(data.job_name);
  view["printer_message"] = optional_json(data.message);
  view["layer_num"] = layer_or_none(optional_json(data.layer_num));
  view["total_layer_num"] = layer_or_none(optional_json(data.total_layer_num));
  // Temperatures as a Bambu Lab printer's are shown: a whole number without
  // decimals, else one decimal. The page and its refresh then write the same.
  const auto temperature = [](const std::optional<double>& value) {
    return value ? temperature_or_none(_number_or_none(json::Value(*value))) : json::Value();
  };
  view["nozzle_temper"] = temperature(data.nozzle_temper);
  view["nozzle_target"] = temperature(data.nozzle_target);
  view["bed_temper"] = temperature(data.bed_temper);
  view["bed_target"] = temperature(data.bed_target);
  // Checked against two ranges: the general one allows 600 degrees, the chamber's ends at 150, so
  // 200 is dropped here but would be kept for a nozzle.
  view["chamber_temper"] = _within(temperature(data.chamber_temper), CHAMBER_MIN, CHAMBER_MAX);
  view["has_print_data"] = data.gcode_state && !data.gcode_state->empty();
  view["is_printing"] = data.gcode_state && *data.gcode_state == "RUNNING";
  view["ams"] = empty_ams();
  printers::StateDetail detail = data.detail;
  without_live_values(view, detail);
  return PrinterView{std::move(view), detail};
}

}  // namespace

// A missing kind is looked up as empty text. Whatever kind_label has no label for is handled as a
// Bambu printer, so a new HTTP kind needs a label there to reach http_view.
PrinterView printer_view(const PrinterRow& printer) {
  if (!app::printers::http::kind_label(printer.kind.value_or("")).empty()) return http_view(printer);
  const printers::BambuPrinterStatus status = app::printers::bambu::get_status(printer.device_id.value_or(""));
  const json::Value& report = status.print;
  const json::Value state = member(report, "gcode_state");

  // Only null counts as missing: 0 or empty text is taken as it is.
  json::Value chamber = member(report, "chamber_temper");
  // The chamber value may stand in one of three places, tried in turn. The first that is not null
  // wins even if the range check then rejects it; the later places are not asked in that case.
  if (chamber.is_null()) chamber = member(section(report, "info"), "temp");
  if (chamber.is_null()) chamber = member(section(section(section(report, "device"), "ctc"), "info"), "temp");
  const json::Value chamber_value = _within(_number_or_none(chamber), CHAMBER_MIN, CHAMBER_MAX);

  json::Value view = json::Value::object();
  view["id"] = printer.id;
  view["configured"] = true;
  view["printer_name"] = optional_json(printer.name);
  view["connection"] = optional_json(printer.connection);
  view["connection_state"] = status.connection_state;
  view["last_error"] = optional_json(status.last_error);
  view["last_message_at"] = _age_text(status.last_message_at);
  view["state_label"] = label_of(state);
  view["gcode_state"] = state;
  // Conversion has to come before the range check: _within accepts only real numbers and would
  // drop a "42" sent as text.
  view["progress"] = progress_or_none(_int_or_none(member(report, "mc_percent")));
  view["remaining_minutes"] = remaining_or_none(_int_or_none(member(report, "mc_remaining_time")));
  view["job_name"] = member(report, "subtask_name");
  view["layer_num"] = layer_or_none(_int_or_none(member(report, "layer_num")));
  view["total_layer_num"] = layer_or_none(_int_or_none(member(report, "total_layer_num")));
  view["nozzle_temper"] = temperature_or_none(_number_or_none(member(report, "nozzle_temper")));
  view["nozzle_target"] = temperature_or_none(_number_or_none(member(report, "nozzle_target_temper")));
  view["bed_temper"] = temperature_or_none(_number_or_none(member(report, "bed_temper")));
  view["bed_target"] = temperature_or_none(_number_or_none(member(report, "bed_target_temper")));
  view["chamber_temper"] = chamber_value;
  view["has_print_data"] = !report.empty();
  view["is_printing"] = state.is_string() && state.get_ref<const std::string&>() == "RUNNING";
  view["ams"] = _ams_view(report);
  view["hints"] = app::printers::hints::hints_json(report.is_object() ? report : json::Value::object());
  // This path has no finer detail to pass on, so the value is `none` with or without a connection.
  printers::StateDetail detail = printers::StateDetail::none;
  without_live_values(view, detail);
  return PrinterView{std::move(view), detail};
}

namespace detail {
json::Value _view_context(const PrinterRow& printer) {
  return printer_view(printer).shown;
}
}  // namespace detail

// The id breaks ties between equal sort_order values, which keeps the order of the printers stable
// from one poll to the next.
std::vector<PrinterRow> printer_rows(sql::Connection& db) {
  std::vector<PrinterRow> rows;
  for (const sql::Row& row : db.query("SELECT id, name, device_id, connection, kind FROM printers ORDER BY "
                                      "sort_order, id")) {
    rows.push_back(PrinterRow{row["id"].as_int(), column_text(row["name"]), column_text(row["device_id"]),
                              column_text(row["connection"]), column_text(row["kind"])});
  }
  return rows;
}

PrintersContext printers_context(sql::Connection* db) {
  sql::Connection& connection = db ? *db : db::get_db();
  PrintersContext context;
  // Either kind of printer is enough. When neither is configured, the table is not read and the
  // list stays empty.
  context.configured =
      app::printers::bambu::is_configured(connection) || app::printers::http::is_configured(connection);
  if (context.configured) {
    for (const PrinterRow& row : printer_rows(connection)) context.printers.push_back(printer_view(row));
  }
  return context;
}

}  // namespace app::printers::views
