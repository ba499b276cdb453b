#pragma once
// Printer hints: the German texts of the printer maker's error codes, kept in
// the data folder and refreshed in the background, the hints of one Bambu Lab
// printer's report (its print error while paused or failed, its HMS entries),
// and the announcement of each new HMS message once.
//
// No caller ever waits for the network: `texts` hands out what memory holds
// and starts a download thread when the tables are missing or stale.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "support/json.h"

namespace app::printers::hints {

// The printer maker's error-code service. Tests point the host at a loopback
// double with `set_service_host`.
inline constexpr std::string_view SERVICE_HOST = "e.bambulab.com";
inline constexpr std::string_view TEXTS_PATH = "/query.php?lang=de";
inline constexpr std::string_view HELP_PATH = "/index.php?e={code}&s={kind}&lang=de";
inline constexpr const char* TEXTS_FILE = "bambu-meldungen.json";
inline constexpr double REFRESH_SECONDS = 604800;
inline constexpr double RETRY_SECONDS = 3600;
inline constexpr long TIMEOUT_SECONDS = 20;
inline constexpr const char* SEEN_KEY = "printer_hints_seen";
// Severity of an HMS entry by the upper 16 bits of its code.
inline constexpr std::array<std::string_view, 4> LEVELS{"fatal", "serious", "common", "info"};

// "https://" + host + path; the host as currently set.
std::string TEXTS_URL();
std::string HELP_URL(std::string_view code, std::string_view kind);

// The maker's tables, the same in memory and in the cache file.
struct ErrorTextTables {
  support::json::Value hms = support::json::Value::object();     // code -> text
  support::json::Value errors = support::json::Value::object();  // code -> text
  support::json::Value version;                                  // as the service gives it
  double loaded_at = 0;

  const std::string* hms_text(const std::string& code) const;
  const std::string* error_text(const std::string& code) const;
  support::json::Value to_json() const;
};
using Tables = std::shared_ptr<const ErrorTextTables>;

// The tables in memory (loaded from the cache file while memory is empty),
// or null; starts a background download when they are missing or stale.
// Needs an application context (the data folder comes from there).
Tables texts();
namespace detail {
// The tables of the service's decoded answer (loaded_at 0); throws on an
// answer of another shape.
ErrorTextTables _parse(const support::json::Value& payload);
// The exact bytes of the cache file for these tables.
std::string _cache_text(const ErrorTextTables& tables);
}  // namespace detail

// One current message of a Bambu printer.
struct PrinterHint {
  std::string code;
  std::optional<std::string> text;
  std::string level;
  std::optional<std::string> since;
  std::string url;
  std::string key;
  std::string kind;  // "error" or "hms"

  support::json::Value to_json() const;
};

// The hints of a Bambu printer's "print" object: the print error first (only
// in PAUSE and FAILED), then the HMS entries in report order.
std::vector<PrinterHint> hints(const support::json::Value& print_data);
support::json::Value hints_json(const support::json::Value& print_data);
// The text of the first error hint with a text in a printer view's "hints".
std::optional<std::string> error_text(const support::json::Value& view);
namespace detail {
// (raw code, level) of one HMS entry, or nothing when attr or code cannot be read.
std::optional<std::pair<std::string, std::string>> _hms_code(const support::json::Value& entry);
// "0300400C" -> "0300-400C".
std::string _pretty(std::string_view raw);
// "heute", "gestern", "DD.MM.YYYY" of the stamp's first eight characters read
// as "%Y%m%d" on the local calendar, or nothing.
std::optional<std::string> _since(const support::json::Value& ts);
}  // namespace detail

// The HMS messages of these views not yet announced, as (printer id, text);
// remembers the keys under SEEN_KEY and commits when a set changed.
std::vector<std::pair<std::int64_t, std::string>> new_messages(sql::Connection& db,
                                                               const std::vector<support::json::Value>& views);

// ---- test seams ----
void set_service_host(std::string host);  // empty restores SERVICE_HOST
using ClockFn = std::function<double()>;
void set_clock(ClockFn clock);  // wall-clock seconds; empty restores the real clock
namespace detail {
// Forgets the tables in memory and the download state.
void _reset();
// Waits until no download runs (tests).
void _wait_idle();
}  // namespace detail

}  // namespace app::printers::hints
