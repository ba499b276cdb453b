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

namespace sql {
class Connection;
class Row;
}  // namespace sql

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

// The board's parts in board order, each with the keys the page reads (id,
// order, ref, active, url, title, customer, hours, material, hex, printed,
// start, printer). `back` is the address the order links lead back to.
nlohmann::ordered_json board_parts(sql::Connection& db, const std::string& back);
// The blocked times starting on or after today minus BLOCKS_LOOKBACK_DAYS,
// by start; rows whose start does not parse are left out.
nlohmann::ordered_json board_blocks(sql::Connection& db,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The day the board is asked to show (query `datum`, an ISO 8601 calendar
// or week date) as YYYY-MM-DD, or nullopt.
std::optional<std::string> board_anchor(std::string_view datum);

// Everything the board page shows: parts, anchor day (from `datum`),
// printers, the simulation and blocked-time switches, and the blocked times.
nlohmann::ordered_json board_page(sql::Connection& db, std::string_view datum, const std::string& back);

}  // namespace app::planning
