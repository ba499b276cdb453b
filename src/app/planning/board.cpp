// The planning board's reads: the printers, planned times and their labels,
// the parts and blocked times on the board.
#include "app/planning/board.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/core/formatting.h"
#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/costing/filaments.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/iso_date.h"
#include "support/json.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/app.h"

namespace app::planning {

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using Micro = local_time<microseconds>;

// The number of min_width to max_width ASCII digits at `pos`, moving past them; -1 otherwise.
int read_number(std::string_view text, std::size_t& pos, std::size_t min_width, std::size_t max_width) {
  std::size_t n = 0;
  int value = 0;
  while (n < max_width && pos + n < text.size() && text[pos + n] >= '0' && text[pos + n] <= '9') {
    value = value * 10 + (text[pos + n] - '0');
    ++n;
  }
  if (n < min_width) return -1;
  pos += n;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::string two(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u", v);
  return buf;
}

std::string clock_text(Micro when) {
  const hh_mm_ss<minutes> t(floor<minutes>(when - floor<days>(when)));
  return two(static_cast<unsigned>(t.hours().count())) + ":" + two(static_cast<unsigned>(t.minutes().count()));
}

std::string_view weekday_of(Micro when) {
  return WEEKDAYS[weekday(floor<days>(when)).iso_encoding() - 1];
}

// The local wall-clock time of `now`, without zone.
Micro local_naive(system_clock::time_point now) {
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const local_days day{year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                       std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  const auto fraction = duration_cast<microseconds>(now - system_clock::from_time_t(t));
  return Micro(day) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec) + fraction;
}

bool has_text(const sql::Value& v) {
  return v.is_text() && !v.as_text().empty();
}
std::string text_or(const sql::Value& v, std::string fallback = {}) {
  return has_text(v) ? v.as_text() : fallback;
}

// A field of a part as JSON and as a template value.
Json json_of(std::int64_t v) {
  return v;
}
Json json_of(bool v) {
  return v;
}
Json json_of(const std::string& v) {
  return v;
}
Json json_of(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json json_of(const sql::Value& v);
jinja::Value template_of(std::int64_t v) {
  return jinja::Value(v);
}
jinja::Value template_of(bool v) {
  return jinja::Value(v);
}
jinja::Value template_of(std::string&& v) {
  return jinja::Value(std::move(v));
}
jinja::Value template_of(std::optional<std::string>&& v) {
  return v ? jinja::Value(std::move(*v)) : jinja::Value::none();
}
jinja::Value template_of(sql::Value&& v) {
  return template_value(v);
}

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

Json json_of(const sql::Value& v) {
  return cell(v);
}

// A print time in hours as far as a slot's end can be computed from it: a
// value that is no finite number or leads out of the calendar counts as none.
microseconds slot_length(const sql::Value& v, Micro start) {
  if (!v.is_number()) return microseconds(0);
  const double us = v.as_double() * 3.6e9;
  if (!std::isfinite(us) || std::fabs(us) > 4e17) return microseconds(0);
  const microseconds length(std::llround(us));
  const year y = year_month_day(floor<days>(start + length)).year();
  if (y < year(1) || y > year(9999)) return microseconds(0);
  return length;
}

}  // namespace

std::vector<PlanningPrinter> planning_printers(sql::Connection& db) {
  std::vector<PlanningPrinter> printers;
  for (const sql::Row& row : db.query("SELECT id, name FROM printers ORDER BY sort_order, id"))
    printers.push_back({row["id"].as_int(), text_or(row["name"])});
  if (printers.empty()) printers.push_back({0, "3D-Drucker"});
  return printers;
}

std::optional<PlannedTime> parse_planned_start(std::string_view value) {
  std::size_t pos = 0;
  const int y = read_number(value, pos, 4, 4);
  if (y < 1 || !expect(value, pos, '-')) return std::nullopt;
  const int mo = read_number(value, pos, 1, 2);
  if (mo < 0 || !expect(value, pos, '-')) return std::nullopt;
  const int d = read_number(value, pos, 1, 2);
  if (d < 0 || !expect(value, pos, 'T')) return std::nullopt;
  const int h = read_number(value, pos, 1, 2);
  if (h < 0 || !expect(value, pos, ':')) return std::nullopt;
  const int mi = read_number(value, pos, 1, 2);
  if (mi < 0 || pos != value.size()) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59) return std::nullopt;
  return PlannedTime(local_days(date)) + hours(h) + minutes(mi);
}

std::string format_planned(PlannedTime when) {
  const local_days day = floor<days>(when);
  return support::format_iso_date(year_month_day(day)) + "T" + clock_text(Micro(when));
}

nlohmann::ordered_json PlannedLabel::to_json() const {
  return Json{{"text", text}, {"date", date}, {"past", past}, {"printer", printer ? Json(*printer) : Json(nullptr)}};
}

std::optional<PlannedLabel> planned_label(const sql::Row& item,
                                          const std::map<std::int64_t, std::string>* printer_names,
                                          system_clock::time_point now) {
  if (!item.contains("planned_start") || !item["planned_start"].is_text()) return std::nullopt;
  const std::optional<PlannedTime> parsed = parse_planned_start(item["planned_start"].as_text());
  if (!parsed) return std::nullopt;
  const Micro start(*parsed);
  const Micro end =
      start + (item.contains("print_time_hours") ? slot_length(item["print_time_hours"], start) : microseconds(0));
  const year_month_day start_day(floor<days>(start));

  PlannedLabel label;
  label.text = std::string(weekday_of(start)) + " " + two(static_cast<unsigned>(start_day.day())) + "." +
               two(static_cast<unsigned>(start_day.month())) + ". " + clock_text(start);
  if (floor<days>(end) == floor<days>(start))
    label.text += "\u2013" + clock_text(end);
  else
    label.text += " \u2013 " + std::string(weekday_of(end)) + " " + clock_text(end);
  label.date = support::format_iso_date(start_day);
  label.past = end < local_naive(now);
  if (printer_names && printer_names->size() > 1 && item.contains("planned_printer_id") &&
      item["planned_printer_id"].is_number()) {
    const auto found = printer_names->find(item["planned_printer_id"].as_int());
    if (found != printer_names->end()) label.printer = found->second;
  }
  return label;
}

std::vector<BoardPart> board_part_list(sql::Connection& db, const std::string& back) {
  std::map<std::string, std::string> colour_table;
  for (const auto& [name, hex] : app::costing::filaments::color_hex_by_name(db)) colour_table.emplace(name, hex);
  std::vector<sql::Value> params;
  for (std::string_view s : ACTIVE_STATUSES) params.emplace_back(std::string(s));
  for (std::string_view s : HIDDEN_STATUSES) params.emplace_back(std::string(s));
  for (std::string_view s : ACTIVE_STATUSES) params.emplace_back(std::string(s));
  // Two disjoint parts: the parts of orders asked for or in production,
  // found through the index of the orders in progress (its condition is
  // repeated word for word, as SQLite uses a partial index only then), and
  // the planned parts of other orders not ended, through the index of the
  // planned parts. One pass over every part of every order is not needed.
  // Orders of the same second come by id, so that each order's parts come
  // together, in their order, as the indexes hold them: no sorting.
  const std::string columns =
      "SELECT oi.id, oi.description, oi.material, oi.color, oi.color_hex, oi.print_time_hours, oi.printed_at, "
      "oi.planned_start, oi.planned_printer_id, o.id AS order_id, o.order_number, o.reference, o.status, "
      "c.name AS customer, o.created_at AS order_created, oi.sort_order AS part_sort ";
  const std::string query =
      columns +
      "FROM orders o JOIN order_items oi ON oi.order_id = o.id JOIN customers c ON c.id = o.customer_id "
      "WHERE o.status IN ('angefragt', 'in_arbeit', 'versendet') AND o.status IN (?, ?) "
      "AND oi.print_time_hours > 0 "
      "UNION ALL " +
      columns +
      "FROM order_items oi JOIN orders o ON o.id = oi.order_id JOIN customers c ON c.id = o.customer_id "
      "WHERE oi.planned_start IS NOT NULL AND oi.print_time_hours > 0 "
      "AND o.status NOT IN (?, ?, ?, ?, ?) AND o.status NOT IN (?, ?) "
      "ORDER BY order_created, order_id, part_sort";
  // The columns by their place in the query, so that the thousands of rows
  // are read without looking up a name.
  enum Column : std::size_t {
    ID,
    DESCRIPTION,
    MATERIAL,
    COLOR,
    COLOR_HEX,
    PRINT_TIME_HOURS,
    PRINTED_AT,
    PLANNED_START,
    PLANNED_PRINTER_ID,
    ORDER_ID,
    ORDER_NUMBER,
    REFERENCE,
    STATUS,
    CUSTOMER,
  };
  // The link of every part to its order, built once for all.
  const nav::IdUrls order_urls([&](const std::string& id) {
    return web::url_for("orders.show", {{"order_id", id}, {"back", back}});
  });
  std::vector<BoardPart> parts;
  // Stepped by hand: each part reads the columns it shows, not a copied row
  // of all of them, and keeps its stored values without copying them again.
  sql::Statement statement = db.prepare(query);
  statement.bind(sql::Params(params));
  std::array<sql::Value, CUSTOMER + 1> row;
  while (statement.step()) {
    for (std::size_t c = 0; c < row.size(); ++c) row[c] = statement.column(static_cast<int>(c));
    BoardPart part;
    part.id = row[ID].as_int();
    part.order = formatting::order_label(row[ORDER_NUMBER]);
    part.ref = text_or(row[REFERENCE]);
    const sql::Value& status = row[STATUS];
    part.active =
        status.is_text() && (status.as_text() == ACTIVE_STATUSES[0] || status.as_text() == ACTIVE_STATUSES[1]);
    part.url = order_urls(row[ORDER_ID].as_int());
    part.title = text_or(row[DESCRIPTION], "Teil");
    part.customer = std::move(row[CUSTOMER]);
    part.hours = std::move(row[PRINT_TIME_HOURS]);
    for (const sql::Value* word : {&row[MATERIAL], &row[COLOR]}) {
      if (!has_text(*word)) continue;
      if (!part.material.empty()) part.material += " ";
      part.material += word->as_text();
    }
    part.hex = text_or(row[COLOR_HEX]);
    if (part.hex.empty()) {
      const auto found = colour_table.find(support::text::lower(support::text::strip(text_or(row[COLOR]))));
      if (found != colour_table.end()) part.hex = found->second;
    }
    const sql::Value& printed_at = row[PRINTED_AT];
    part.printed = !printed_at.is_null() && !(printed_at.is_text() && printed_at.as_text().empty());
    const sql::Value& start = row[PLANNED_START];
    if (start.is_text() && parse_planned_start(start.as_text())) part.start = start.as_text();
    part.printer = std::move(row[PLANNED_PRINTER_ID]);
    parts.push_back(std::move(part));
  }
  return parts;
}

namespace {

Json parts_json(const std::vector<BoardPart>& parts) {
  Json list = Json::array();
  for (const BoardPart& part : parts) {
    Json entry = Json::object();
    entry.get_ref<Json::object_t&>().reserve(13);
    each_part_field(part, [&](const char* key, const auto& value) { entry[key] = json_of(value); });
    list.push_back(std::move(entry));
  }
  return list;
}

// A stored value as the template filter tojson writes the template value
// made of it (template_value): text, whole numbers, reals in their shortest
// text, everything else null.
void append_json(std::string& out, const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Integer:
      out += support::int_str(v.as_int());
      return;
    case sql::Value::Type::Real:
      support::json::append_float(out, v.as_double());
      return;
    case sql::Value::Type::Text:
      support::json::append_html_safe_string(out, v.as_text());
      return;
    default:
      out += "null";
  }
}
// The keys of each_part_field, in its order.
std::vector<std::string> part_field_names() {
  std::vector<std::string> names;
  BoardPart none;
  each_part_field(none, [&](const char* key, const auto&) { names.emplace_back(key); });
  return names;
}

void append_json(std::string& out, std::int64_t v) {
  out += support::int_str(v);
}
void append_json(std::string& out, bool v) {
  out += v ? "true" : "false";
}
void append_json(std::string& out, const std::string& v) {
  support::json::append_html_safe_string(out, v);
}
void append_json(std::string& out, const std::optional<std::string>& v) {
  if (v)
    support::json::append_html_safe_string(out, *v);
  else
    out += "null";
}

}  // namespace

nlohmann::ordered_json board_parts(sql::Connection& db, const std::string& back) {
  return parts_json(board_part_list(db, back));
}

jinja::Value board_part_values(std::vector<BoardPart>&& parts) {
  static const auto keys = std::make_shared<const RecordKeys>(part_field_names());
  jinja::List list;
  list.reserve(parts.size());
  for (BoardPart& part : parts) {
    std::vector<jinja::Value> values;
    values.reserve(keys->names.size());
    each_part_field(part, [&](const char*, auto& value) { values.push_back(template_of(std::move(value))); });
    list.push_back(template_record(keys, std::move(values)));
  }
  return jinja::Value(std::move(list));
}

std::string board_parts_script(const std::vector<BoardPart>& parts) {
  // The fields in the sorted order of their keys, as tojson writes them,
  // each key written once with what precedes it.
  struct Key {
    std::string written;
    std::size_t field;
  };
  static const std::vector<Key> keys = [] {
    const std::vector<std::string> names = part_field_names();
    std::vector<Key> sorted;
    for (std::size_t i = 0; i < names.size(); ++i) sorted.push_back({names[i], i});
    std::sort(sorted.begin(), sorted.end(), [](const Key& a, const Key& b) { return a.written < b.written; });
    for (std::size_t n = 0; n < sorted.size(); ++n) {
      std::string written = n == 0 ? "{" : ", ";
      support::json::append_html_safe_string(written, sorted[n].written);
      sorted[n].written = written + ": ";
    }
    return sorted;
  }();
  std::string out = "[";
  out.reserve(parts.size() * 320);
  // Each part's values in field order, written out in key order.
  std::vector<std::string> values(keys.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (p) out += ", ";
    std::size_t i = 0;
    each_part_field(parts[p], [&](const char*, const auto& value) {
      std::string& text = values[i++];
      text.clear();
      append_json(text, value);
    });
    for (const Key& key : keys) {
      out += key.written;
      out += values[key.field];
    }
    out += '}';
  }
  out += ']';
  return out;
}

nlohmann::ordered_json board_blocks(sql::Connection& db, system_clock::time_point now) {
  const local_days today = floor<days>(local_naive(now));
  const std::string since = support::format_iso_date(year_month_day(today - days(BLOCKS_LOOKBACK_DAYS)));
  Json blocks = Json::array();
  for (const sql::Row& row : db.query("SELECT * FROM printer_blocks WHERE start >= ? ORDER BY start", {since})) {
    if (!row["start"].is_text() || !parse_planned_start(row["start"].as_text())) continue;
    Json block = Json::object();
    block["id"] = "s" + support::int_str(row["id"].as_int());
    block["kind"] = "block";
    block["title"] = cell(row["title"]);
    block["note"] = row["note"].is_null() ? Json("") : cell(row["note"]);
    block["hours"] = cell(row["hours"]);
    block["start"] = row["start"].as_text();
    block["printer"] = cell(row["printer_id"]);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::optional<std::string> board_anchor(std::string_view datum) {
  const auto date = support::parse_iso_date(datum);
  if (!date) return std::nullopt;
  return support::format_iso_date(*date);
}

nlohmann::ordered_json board_page_without_parts(sql::Connection& db, std::string_view datum) {
  Json printers = Json::array();
  for (const PlanningPrinter& p : planning_printers(db)) printers.push_back(Json{{"id", p.id}, {"name", p.name}});
  const std::optional<std::string> anchor = board_anchor(datum);
  Json context = Json::object();
  context["anchor"] = anchor ? Json(*anchor) : Json(nullptr);
  context["printers"] = std::move(printers);
  context["simulation"] = false;
  context["blocks_enabled"] = true;
  context["blocks"] = board_blocks(db);
  return context;
}

}  // namespace app::planning
