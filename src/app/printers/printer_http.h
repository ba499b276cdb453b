#pragma once
// Printers polled over HTTP: Klipper through its Moonraker API, PrusaLink and
// OctoPrint. One thread ticks every second, re-reads the printer rows at most
// every 3 seconds and hands every printer whose poll is due to a pool of 4
// workers; each poll asks the printer through the adapter of its kind and
// stores a common status record, or a German error with a growing wait
// before the next try. Status data that keeps failing for more than 120
// seconds after the last success is dropped.
//
// Printers sit in the user's home network: every connection is checked
// against the home-network policy. Their certificates are self-signed, so
// TLS towards printers is not verified (an API key may thus reach a
// man-in-the-middle on the home network).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/printers/status.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/outcome.h"

namespace web {
class Application;
}

namespace app::printers::http {

using Json = support::json::Value;

// The HTTP kinds in their fixed order, with their short labels.
inline constexpr const auto& KINDS = settings::HTTP_PRINTER_KINDS;

struct KindInfo {
  std::string_view key;
  std::string_view long_label;  // the kind's name in messages
  std::string_view port_hint;   // named when a connection is refused
  bool key_required;            // the printer settings demand a key
  int poll_seconds;             // from the start of one good poll to the next
};
inline constexpr std::array<KindInfo, 3> KIND_INFO{{
    {"moonraker", "Klipper (Moonraker)", "Moonraker meist 80 oder 7125", false, 5},
    {"prusalink", "PrusaLink", "PrusaLink meist 80", true, 10},
    {"octoprint", "OctoPrint", "OctoPrint meist 80 oder 5000", true, 5},
}};
inline constexpr std::array<std::pair<std::string_view, bool>, 3> KEY_REQUIRED{{
    {"moonraker", false},
    {"prusalink", true},
    {"octoprint", true},
}};

inline constexpr std::array<int, 3> BACKOFF_SECONDS{10, 20, 60};
inline constexpr double STALE_AFTER_SECONDS = 120;
inline constexpr int CONNECT_TIMEOUT_SECONDS = 3;
inline constexpr int READ_TIMEOUT_SECONDS = 4;
// A printer's status answers are a few kilobytes: a longer one, or one that
// takes longer as a whole, is no printer's answer and is broken off.
inline constexpr std::size_t MAX_ANSWER_BYTES = 2 * 1024 * 1024;
inline constexpr int TOTAL_TIMEOUT_SECONDS = 15;
inline constexpr int MOONRAKER_FALLBACK_PORT = 7125;

// The short label of a kind, or empty when it is no HTTP kind.
std::string_view kind_label(std::string_view kind);
// The kind's table row; nullptr for an unknown kind.
const KindInfo* kind_info(std::string_view kind);

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// A failed poll explained for the user.
struct PollError : std::runtime_error {
  std::string state;  // "fehler" or "getrennt"
  bool clear_data;
  bool backoff;
  PollError(std::string state, const std::string& message, bool clear_data = false, bool backoff = true)
      : std::runtime_error(message), state(std::move(state)), clear_data(clear_data), backoff(backoff) {}
};

// The printer answered with an HTTP status the caller decides about.
struct HttpStatus : std::runtime_error {
  int status;
  explicit HttpStatus(int status) : std::runtime_error(std::to_string(status)), status(status) {}
};

// ---------------------------------------------------------------------------
// Sessions and the request layer
// ---------------------------------------------------------------------------

// One printer's HTTP session: a session of the program's HTTP client that
// keeps its connection, carries "Accept: application/json", the API key
// (and, for PrusaLink, digest authentication as "maker") when a key is set,
// no proxy from the environment, no certificate check, no redirects. Used by
// one thread at a time.
class Session {
 public:
  Session(std::string kind, std::string key);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  struct Answer {
    long status = 0;
    std::string location;
    std::string body;
  };
  // One GET. Throws PollError for a refused address, a TLS failure, a
  // time-out or a failed connection (worded with `base`); any other failure
  // of the client as std::runtime_error.
  Answer get(const std::string& kind, const std::string& base, const std::string& url);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Session> _session(std::string_view kind, std::string_view key);

// "Unter <base> antwortet kein <long label> - Druckertyp oder Port prüfen."
std::string _wrong_kind_message(std::string_view kind, std::string_view base);

// GET base + path; the decoded JSON answer (null for JSON null and an
// accepted 204). Raises PollError or HttpStatus as the user should see it.
Json _get_json(Session& session, std::string_view kind, const std::string& base, const std::string& path,
               bool allow_204 = false);

// A base address split into scheme, host, port and path; throws
// std::invalid_argument for an address it cannot split (a bad bracket).
struct UrlParts {
  std::string scheme;    // lower case
  std::string userinfo;  // text before "@", with its "@" seen (has_userinfo)
  bool has_userinfo = false;
  std::string host;  // lower case, without brackets
  std::string port;  // as typed; empty when none
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
  std::string query;
  std::string fragment;
};
UrlParts _split_url(std::string_view url);

namespace detail {
// The host of the base address in lower case, then ":" and the port when one is named.
std::string _host(const std::string& base);
}  // namespace detail

// ---------------------------------------------------------------------------
// Value helpers
// ---------------------------------------------------------------------------

std::optional<double> rounded_number(const Json& value, int digits = 1);
// Seconds as whole minutes (half to even); none for no number or a time
// that is clearly below zero.
std::optional<std::int64_t> _minutes(const Json& value);
std::optional<std::string> _job_label(const Json& name);
printers::PrinterStatusData _empty_data();

// ---------------------------------------------------------------------------
// Poll entries and adapters
// ---------------------------------------------------------------------------

struct PollSpec {
  std::string kind;
  std::string base;
  std::string key;
  bool operator==(const PollSpec&) const = default;
};

struct PollEntry {
  PollSpec target;
  std::unique_ptr<Session> session;
  std::string state{printers::STATE_CONNECTING};
  std::optional<std::string> error;
  std::optional<printers::PrinterStatusData> data;
  std::optional<double> last_ok_at;
  int fails = 0;
  double next_at = 0.0;
  bool busy = false;
  // Adapter caches, touched only by the entry's running poll.
  std::map<std::string, std::optional<double>> estimates;  // Moonraker: file name to seconds
  std::optional<Json> job_id;                              // PrusaLink: last job asked for
  std::optional<std::string> job_name;
};

printers::PrinterStatusData _poll_moonraker(Session& session, const std::string& base, PollEntry& entry);
printers::PrinterStatusData _poll_prusalink(Session& session, const std::string& base, PollEntry& entry);
printers::PrinterStatusData _poll_octoprint(Session& session, const std::string& base, PollEntry& entry,
                                            std::string_view kind = "octoprint");
namespace detail {
// (state word, label) for OctoPrint's state text, or nullopt when it matches no rule.
std::optional<std::pair<std::string, std::optional<std::string>>> _octoprint_state(std::string_view text,
                                                                                   std::optional<double> completion,
                                                                                   bool has_file);
}  // namespace detail

// ---------------------------------------------------------------------------
// Poller
// ---------------------------------------------------------------------------

// The clock of the poller (seconds since the epoch); tests replace it.
using ClockFn = std::function<double()>;
void set_clock(ClockFn clock);  // an empty function restores the wall clock

namespace detail {
std::vector<std::pair<std::int64_t, PollSpec>> _printer_rows(sql::Connection& db);

// Brings the entries in line with the rows and hands every due poll to `submit`.
void _schedule(const std::vector<std::pair<std::int64_t, PollSpec>>& rows,
               const std::function<void(std::function<void()>)>& submit);
}  // namespace detail

namespace detail {
// The entry of a printer (tests), or nullptr.
std::shared_ptr<PollEntry> _entry(std::int64_t printer_id);
// Forgets every entry (tests).
void _clear_entries();
}  // namespace detail

// Starts the polling thread; returns at once.
void start(web::Application& app, bool uses_reloader = false);

// Whether at least one printer of an HTTP kind has an address.
bool is_configured(sql::Connection& db);

// The status of the printer with this id; a new record on every call.
printers::HttpPrinterStatus get_status(std::int64_t printer_id);

// ---------------------------------------------------------------------------
// Address check and connection test
// ---------------------------------------------------------------------------

// The normalised base address, or refused with a German message.
support::Outcome<std::string> validate_input(std::string_view kind, const std::optional<std::string>& raw_url);

struct TestResult {
  bool ok = false;
  std::string message;
  std::string address;
};
TestResult test_http(std::string_view kind, const std::string& url, std::string_view key);

}  // namespace app::printers::http
