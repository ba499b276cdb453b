#pragma once
// The planning board: print parts of open orders and blocked times laid out
// over days and printers. Planned times are local wall-clock text without zone
// ("%Y-%m-%dT%H:%M", zero-padded as written here); durations are hours. Reads
// only; the board's writes are in plans.h.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/value.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace jinja {
class Value;
}  // namespace jinja

namespace app::planning {

inline constexpr const char* PLANNED_FORMAT = "%Y-%m-%dT%H:%M";
// Parts of these orders are always on the board.
inline constexpr std::array<std::string_view, 2> ACTIVE_STATUSES = {"angefragt", "in_arbeit"};
// Parts of these orders never are, planned or not.
inline constexpr std::array<std::string_view, 5> HIDDEN_STATUSES = {"storniert", "abgelaufen", "abgebrochen",
                                                                    "widerruf_offen", "widerrufen"};
inline constexpr int BLOCKS_LOOKBACK_DAYS = 90;
inline constexpr std::size_t BLOCK_TITLE_MAX = 60;
inline constexpr std::size_t BLOCK_NOTE_MAX = 200;
// Indexed by weekday with Monday as 0.
inline constexpr std::array<std::string_view, 7> WEEKDAYS = {"Mo", "Di", "Mi", "Do", "Fr", "Sa", "So"};

// A local date and time without zone, to the minute.
using PlannedTime = std::chrono::local_time<std::chrono::minutes>;

struct PlanningPrinter {
  std::int64_t id;
  std::string name;
};

// The printers by sort order, then id; without any printer one stand-in
// (id 0, "3D-Drucker") that is never stored as a plan's printer.
std::vector<PlanningPrinter> planning_printers(sql::Connection& db);

// "2025-3-4T9:5" and "2025-03-04T09:05" name 4 March 2025, 09:05: a
// four-digit year, the other fields of one or two ASCII digits, a real
// date and time, nothing else. nullopt for anything else (seconds, a zone,
// a blank for the T, 30 February).
std::optional<PlannedTime> parse_planned_start(std::string_view value);
// The stored form, zero-padded: "2025-03-04T09:05".
std::string format_planned(PlannedTime when);

struct PlannedLabel {
  std::string text;                    // "Fr 14.03. 09:30–14:00"
  std::string date;                    // the start's day, YYYY-MM-DD
  bool past = false;                   // the slot ended before `now`
  std::optional<std::string> printer;  // only when more than one printer is configured
  nlohmann::ordered_json to_json() const;
};

// The planned slot of a part (a row with planned_start, print_time_hours and
// planned_printer_id), or nullopt without a valid planned start.
// `printer_names` maps the configured printers' ids to their names.
std::optional<PlannedLabel> planned_label(const sql::Row& item,
                                          const std::map<std::int64_t, std::string>* printer_names = nullptr,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One print part on the board.
struct BoardPart {
  std::int64_t id = 0;
  std::string order;                 // "A-0007"
  std::string ref;                   // the order's reference, empty when missing
  bool active = false;               // the order's status is one of ACTIVE_STATUSES
  std::optional<std::string> url;    // the order page, leading back to the board
  std::string title;                 // the description, "Teil" when empty
  sql::Value customer;               // the customer's name as stored
  sql::Value hours;                  // the print time as stored
  std::string material;              // material and colour
  std::string hex;                   // the swatch colour, empty when none is known
  bool printed = false;              // marked as printed
  std::optional<std::string> start;  // the stored start when it parses
  sql::Value printer;                // the stored printer id
};

// Calls `field(key, value)` for each field of `part` under the key the page
// reads, in board order: the one list of the keys, for the JSON of the parts
// and the page's values alike. `part` may be changeable, to move from.
template <typename Part, typename Field>
void each_part_field(Part& part, Field&& field) {
  field("id", part.id);
  field("order", part.order);
  field("ref", part.ref);
  field("active", part.active);
  field("url", part.url);
  field("title", part.title);
  field("customer", part.customer);
  field("hours", part.hours);
  field("material", part.material);
  field("hex", part.hex);
  field("printed", part.printed);
  field("start", part.start);
  field("printer", part.printer);
}

// The board's parts in board order. `back` is the address the order links
// lead back to.
std::vector<BoardPart> board_part_list(sql::Connection& db, const std::string& back);
// The same with each part as an object of the keys of each_part_field.
nlohmann::ordered_json board_parts(sql::Connection& db, const std::string& back);
// The parts as the page's template reads them: a list of records with the
// keys and values of board_parts.
jinja::Value board_part_values(std::vector<BoardPart>&& parts);
// The parts for the page's script: what the template filter tojson writes
// of board_parts (keys sorted, HTML-safe), written straight from the parts.
std::string board_parts_script(const std::vector<BoardPart>& parts);
// The blocked times starting on or after today minus BLOCKS_LOOKBACK_DAYS,
// by start; rows whose start does not parse are left out.
nlohmann::ordered_json board_blocks(sql::Connection& db,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The day the board is asked to show (query `datum`, an ISO 8601 calendar
// or week date) as YYYY-MM-DD, or nullopt.
std::optional<std::string> board_anchor(std::string_view datum);

// Everything the board page shows apart from its parts (board_part_list):
// the anchor day (from `datum`), printers, the simulation and blocked-time
// switches, and the blocked times.
nlohmann::ordered_json board_page_without_parts(sql::Connection& db, std::string_view datum);

}  // namespace app::planning
