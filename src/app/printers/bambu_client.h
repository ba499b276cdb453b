#pragma once
// Bambu Lab printers over MQTT: the live status store (one merged report per
// printer serial and the state of every MQTT connection), the list of wanted
// printers from the printer table, the connection keeper (one cloud
// connection for all cloud printers, one connection per printer in LAN mode)
// and the check and test of a LAN printer's input.
//
// TLS towards a printer in LAN mode is not verified: the printers carry
// self-signed certificates. The cloud broker is verified against the
// system's roots and its host name.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/printers/status.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/errors.h"
#include "support/outcome.h"

namespace web {
class Application;
}

namespace app::printers::bambu {

// The printer maker's cloud MQTT broker (US region) and its TLS port.
inline constexpr std::string_view MQTT_HOST = "us.mqtt.bambulab.com";
inline constexpr int MQTT_PORT = 8883;
inline constexpr int LAN_MQTT_PORT = 8883;
inline constexpr std::string_view LAN_MQTT_USER = "bblp";
inline constexpr int CHECK_INTERVAL_SECONDS = 30;
inline constexpr std::string_view BAMBU_USER_ID_KEY = "bambu_user_id";
using settings::BAMBU_ACCESS_TOKEN_KEY;
inline constexpr std::string_view BAMBU_DEVICE_ID_KEY = "bambu_device_id";
inline constexpr std::string_view BAMBU_PRINTER_NAME_KEY = "bambu_printer_name";

// The printer maker's cloud REST API (account lookup), scheme and host only.
inline constexpr std::string_view BAMBU_API_BASE = "https://api.bambulab.com";

// Where the connections go. The program uses the constants above; tests point
// them at a broker (and a REST double) on this machine.
struct Endpoints {
  std::string cloud_host{MQTT_HOST};
  int cloud_port = MQTT_PORT;
  int lan_port = LAN_MQTT_PORT;
  std::string api_base{BAMBU_API_BASE};
};
Endpoints endpoints();
void set_endpoints(const Endpoints& endpoints);

// The full-report request, as JSON text.
std::string pushall_payload();

// ---------------------------------------------------------------------------
// Status store
// ---------------------------------------------------------------------------

// The status of the printer with this serial; never fails.
printers::BambuPrinterStatus get_status(const std::string& device_id);

namespace detail {
// One message of a report topic ("device/<serial>/report"): merged into the
// serial's report. A payload that is not UTF-8 JSON text of an object is dropped.
void _on_message(std::string_view topic, std::string_view payload);
// Whether `topic` is the report topic of one of `device_ids`, the serials a
// connection subscribed for: the only messages that count for it.
bool _subscribed_report(std::string_view topic, const std::vector<std::string>& device_ids);

// Merges `update` into `target` in place: objects into objects recursively,
// everything else (lists, null, numbers, an object over a non-object) replaces.
void _merge_dict(support::json::Value& target, const support::json::Value& update);
}  // namespace detail

// ---------------------------------------------------------------------------
// Printer list
// ---------------------------------------------------------------------------

struct LanRow {
  std::int64_t id = 0;
  std::optional<std::string> device_id;
  std::string lan_ip;
  std::string lan_access_code;
};

std::vector<std::optional<std::string>> cloud_device_ids(sql::Connection& db);
namespace detail {
std::vector<LanRow> _lan_rows(sql::Connection& db);
}  // namespace detail
bool cloud_configured(sql::Connection& db);
bool is_configured(sql::Connection& db);

// ---------------------------------------------------------------------------
// Connection keeper
// ---------------------------------------------------------------------------

struct ConnectionParams {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::vector<std::string> device_ids;
  bool verify_tls = true;
  bool operator==(const ConnectionParams&) const = default;
};

namespace detail {
// Wanted connections in order: "cloud" first, then the LAN printers.
std::vector<std::pair<std::string, ConnectionParams>> _desired_connections(sql::Connection& db);

// One pass: compares the wanted connections with the live ones and opens,
// closes or replaces connections. Called by one thread at a time.
void _sync_connections(sql::Connection& db);

// Closes every live connection (tests; the program never stops its keeper).
void _disconnect_all();
}  // namespace detail

// Why a connect attempt failed.
struct ConnectError {
  enum class Kind { Timeout, Refused, Unresolvable, Other };
  Kind kind = Kind::Other;
  std::string text;  // the failure's own text (used by Other)
};

// The German explanation of a failed connect attempt to `host`.
std::string _explain_connect_error(const ConnectError& error, const std::string& host);

// Starts the keeper thread (first pass at once, then every `interval`).
void start(web::Application& app, bool uses_reloader = false,
           std::chrono::milliseconds interval = std::chrono::seconds(CHECK_INTERVAL_SECONDS));

// ---------------------------------------------------------------------------
// LAN input check and connection test
// ---------------------------------------------------------------------------

inline constexpr std::string_view IP_RE = R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)";
inline constexpr std::string_view HOST_RE = R"(^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$)";
inline constexpr std::string_view SERIAL_RE = R"(^[A-Za-z0-9]{8,24}$)";
inline constexpr std::string_view CODE_RE = R"(^[A-Za-z0-9]{4,16}$)";

// Refused with the German text of the first failed check.
support::Outcome<> validate_lan_input(std::string_view ip, std::string_view serial, std::string_view code,
                                      bool require_code = true);

// Logs in to the printer, asks for a full report and waits up to `timeout`
// for one. (ok, German message); never throws for network failures.
std::pair<bool, std::string> test_lan(const std::string& ip, const std::string& serial, const std::string& code,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(12));

// ---------------------------------------------------------------------------
// Cloud account lookup
// ---------------------------------------------------------------------------

// A failed lookup; its text is a finished German message for the user.
class BambuAccountLookupError : public support::UserError {
 public:
  using support::UserError::UserError;
};

struct CloudDevice {
  std::string dev_id;
  std::string name;
  bool operator==(const CloudDevice&) const = default;
};

// The account's user id as text.
std::string fetch_user_id(const std::string& access_token);
// The printers bound to the account, in the API's order.
std::vector<CloudDevice> fetch_devices(const std::string& access_token);

}  // namespace app::printers::bambu
