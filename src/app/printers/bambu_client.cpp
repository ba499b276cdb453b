// Status store, printer list and connection keeper of the Bambu Lab printers.
#include "app/printers/bambu_client.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/instance_lock.h"
#include "app/printers/mqtt.h"
#include "support/log.h"
#include "support/sigpipe.h"
#include "web/app.h"
#include "web/context.h"

namespace app::printers::bambu {
using detail::_desired_connections;
using detail::_lan_rows;
using detail::_merge_dict;
using detail::_on_message;
using detail::_sync_connections;

namespace {
// Declared ahead of its definition because the callbacks need it. The default argument lives here:
// a call without an error stores none and so clears an earlier one.
void _set_state(const std::string& key, std::string_view state, std::optional<std::string> error = std::nullopt);
}  // namespace

namespace json = support::json;

namespace {

// Wall-clock time in seconds since the Unix epoch, with the fraction kept.
double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct StateRecord {
  std::string state;
  std::optional<std::string> error;
};

// Guards the four maps below and the reports inside _status_cache. Held only
// for in-memory work, never during a network or database call.
std::mutex _lock;
// Keyed by printer serial. A keeper pass does not remove entries, so the last report outlives its
// connection.
std::map<std::string, json::Value> _status_cache;
std::map<std::string, double> _last_message_at;
// Keyed by connection key, not by serial: all cloud printers share the one record "cloud".
std::map<std::string, StateRecord> _states;
// Maps a printer serial to its connection key. Each keeper pass replaces the whole map, and
// get_status goes through it to find the state.
std::map<std::string, std::string> _device_key;

std::mutex endpoints_lock;
Endpoints current_endpoints;

// What every client's callbacks read.
struct UserData {
  // Both fields are filled in before the network thread starts and stay unchanged afterwards, so
  // the callbacks read them without a lock.
  std::string key;
  std::vector<std::string> device_ids;
  // A message for a printer this connection does not serve was logged.
  std::atomic<bool> foreign_logged{false};
};

// The client holds a raw pointer to userdata, so userdata must outlive the client's network
// thread. params records what the connection was opened with and is compared on every keeper pass.
struct Connection {
  mqtt::ClientPtr client;
  std::unique_ptr<UserData> userdata;
  ConnectionParams params;
};

// Touched only by the keeper's thread (one pass at a time).
std::map<std::string, Connection> _connections;

}  // namespace

const char* mqtt::reason_name(int code) {
  switch (code) {
    case 1:
      return "Unsupported protocol version";
    case 2:
      return "Client identifier not valid";
    case 3:
      return "Server unavailable";
    case 4:
      return "Bad user name or password";
    case 5:
      return "Not authorized";
    default:
      return "Unspecified error";
  }
}

void mqtt::_request_pushall(mosquitto* client, const std::string& device_id) {
  const std::string topic = "device/" + device_id + "/request";
  const std::string payload = pushall_payload();
  // Sent with QoS 1 and not retained, so the broker does not keep the request for later
  // subscribers.
  mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
}

namespace {

// Also runs after an automatic reconnect, so subscriptions are renewed and a fresh full report is
// requested each time. The subscription goes out before the request so that the answer is not
// missed.
void on_connect(mosquitto* client, void* obj, int rc) {
  const auto* data = static_cast<const UserData*>(obj);
  if (rc != 0) {
    _set_state(data->key, printers::STATE_ERROR, std::string("Verbindung abgelehnt (") + mqtt::reason_name(rc) + ")");
    return;
  }
  _set_state(data->key, printers::STATE_CONNECTED);
  for (const std::string& serial : data->device_ids) {
    const std::string topic = "device/" + serial + "/report";
    mosquitto_subscribe(client, nullptr, topic.c_str(), 1);
    mqtt::_request_pushall(client, serial);
  }
}

void on_disconnect(mosquitto*, void* obj, int) {
  const auto* data = static_cast<const UserData*>(obj);
  std::lock_guard<std::mutex> guard(_lock);
  auto found = _states.find(data->key);
  // A refused login is followed by a disconnect; keeping the error record preserves the reason for
  // the user. The test and the write share one lock, and _set_state cannot be used here because it
  // would lock the same non-recursive mutex again.
  if (found != _states.end() && found->second.state == printers::STATE_ERROR) return;
  _states[data->key] = StateRecord{std::string(printers::STATE_DISCONNECTED), std::nullopt};
}

void on_message(mosquitto*, void* obj, const mosquitto_message* message) {
  if (!message || !message->topic) return;
  auto* data = static_cast<UserData*>(obj);
  // A broker may publish on any topic: a report counts only for a printer
  // this connection subscribed for, or one printer could pose as another.
  if (!detail::_subscribed_report(message->topic, data->device_ids)) {
    // exchange returns the previous value, so only the first foreign message of a connection is
    // logged and a chatty broker cannot flood the log.
    if (!data->foreign_logged.exchange(true))
      support::log::get_logger("app.printers")
          .warning("Meldung auf \"" + std::string(message->topic) + "\" über die Verbindung " + data->key +
                   " verworfen: für keinen Drucker dieser Verbindung");
    return;
  }
  // The payload is not NUL-terminated, so its length is passed along; an empty message becomes an
  // empty view, which fails to parse and is dropped.
  _on_message(message->topic,
              std::string_view(static_cast<const char*>(message->payload),
                               message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0));
}

using db::text_only;

std::optional<std::string> optional_text(const sql::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_text()) return value.as_text();
  if (value.is_int()) return std::to_string(value.as_int());
  return value.repr();
}

// Must not be called with _lock held: stopping the loop waits for the network thread, whose
// callbacks take _lock themselves, so both would wait forever.
void _disconnect(const std::string& key) {
  auto found = _connections.find(key);
  if (found == _connections.end()) return;
  Connection connection = std::move(found->second);
  _connections.erase(found);
  // Disconnect first: the network thread then ends by itself and the wait
  // for it is short.
  mosquitto_disconnect(connection.client.get());
  // With false the call waits for the thread to end, after which no callback can still be using
  // userdata.
  mosquitto_loop_stop(connection.client.get(), false);
  // Members are destroyed in reverse order of declaration, so userdata would go before the client.
  // The explicit reset releases the client while its userdata still exists.
  connection.client.reset();
}

// Opens one connection and stores it only on success. After a failure the key stays absent from
// _connections, so the next keeper pass tries again; the reason is left in _states.
void _connect(const std::string& key, const ConnectionParams& params) {
  auto userdata = std::make_unique<UserData>();
  userdata->key = key;
  userdata->device_ids = params.device_ids;
  mqtt::ClientPtr client = mqtt::make_client(mqtt::client_id("norvelka-"), params.username, params.password,
                                             params.verify_tls, userdata.get());
  mosquitto* m = client.get();
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_message_callback_set(m, on_message);
  // Waits between automatic reconnects grow from 5 up to 60 seconds.
  mosquitto_reconnect_delay_set(m, 5, 60, true);
  // Set before the network thread exists; later, it could overwrite the CONNECTED or error state
  // that on_connect has already stored.
  _set_state(key, printers::STATE_CONNECTING);

  // A LAN printer is reached by the checked numeric address; the cloud
  // broker by its name, which its certificate is checked against.
  const bool lan = !params.verify_tls;
  const auto reached =
      mqtt::reach(params.host, params.port,
                  lan ? address_check::Policy::HomeNetwork : address_check::Policy::PublicOnly, params.verify_tls);
  if (const auto* error = std::get_if<ConnectError>(&reached)) {
    _set_state(key, printers::STATE_ERROR, _explain_connect_error(*error, params.host));
    return;
  }
  const std::string target = lan ? std::get<std::string>(reached) : params.host;
  int rc;
  {
    // The login is written here and the network thread inherits the mask:
    // a broker that closes the connection must not end the program.
    const support::SigpipeBlock no_sigpipe;
    // Success here means only that the attempt has begun with a keepalive of 60 seconds;
    // on_connect reports whether the broker accepted the login.
    rc = mosquitto_connect_async(m, target.c_str(), params.port, 60);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(m);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    // errno is consulted only for MOSQ_ERR_ERRNO; other codes get the library's own text.
    const ConnectError error{
        rc == MOSQ_ERR_ERRNO && errno == ECONNREFUSED ? ConnectError::Kind::Refused : ConnectError::Kind::Other,
        rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)};
    _set_state(key, printers::STATE_ERROR, _explain_connect_error(error, params.host));
    return;
  }
  // The network thread may already be running callbacks. Moving the unique_ptr leaves the UserData
  // object at its address, so the pointer given to the client stays valid.
  _connections[key] = Connection{std::move(client), std::move(userdata), params};
}

}  // namespace

Endpoints endpoints() {
  std::lock_guard<std::mutex> guard(endpoints_lock);
  return current_endpoints;
}

void set_endpoints(const Endpoints& value) {
  // Live connections are not touched here. The next keeper pass sees parameters that differ from
  // the stored ones and replaces the connections concerned.
  std::lock_guard<std::mutex> guard(endpoints_lock);
  current_endpoints = value;
}

std::string pushall_payload() {
  json::Value pushing = json::Value::object();
  pushing["sequence_id"] = "1";
  pushing["command"] = "pushall";
  pushing["version"] = 1;
  pushing["push_target"] = 1;
  json::Value request = json::Value::object();
  request["pushing"] = std::move(pushing);
  return json::dumps(request);
}

// ---------------------------------------------------------------------------
// Status store
// ---------------------------------------------------------------------------

printers::BambuPrinterStatus get_status(const std::string& device_id) {
  // Looks up serial to connection key to state, and separately the report by serial, all under one
  // lock so that the parts fit together. A serial without a key or state reads as not configured
  // but can still carry its last report.
  printers::BambuPrinterStatus status;
  std::lock_guard<std::mutex> guard(_lock);
  const StateRecord* record = nullptr;
  if (auto key = _device_key.find(device_id); key != _device_key.end()) {
    if (auto state = _states.find(key->second); state != _states.end()) record = &state->second;
  }
  status.connection_state = record ? record->state : std::string(printers::STATE_NOT_CONFIGURED);
  if (record) status.last_error = record->error;
  if (auto at = _last_message_at.find(device_id); at != _last_message_at.end()) status.last_message_at = at->second;
  if (auto report = _status_cache.find(device_id); report != _status_cache.end()) {
    auto print = report->second.find("print");
    // The printers always send an object here; anything else reads as no data.
    if (print != report->second.end() && print->is_object()) status.print = *print;
  }
  return status;
}

namespace {
// Connection key "cloud" or "lan:<printer id>".
void _set_state(const std::string& key, std::string_view state, std::optional<std::string> error) {
  std::lock_guard<std::mutex> guard(_lock);
  _states[key] = StateRecord{std::string(state), std::move(error)};
}
}  // namespace

namespace detail {
// Printers may send only the changed fields, and merging keeps the rest: {"print": {"a": 1, "b":
// 2}} updated with {"print": {"b": 3}} gives {"print": {"a": 1, "b": 3}}. A null is stored as a
// value and does not remove the key. For a cached report the caller holds _lock.
void _merge_dict(json::Value& target, const json::Value& update) {
  for (auto it = update.begin(); it != update.end(); ++it) {
    auto existing = target.find(it.key());
    if (it->is_object() && existing != target.end() && existing->is_object()) {
      _merge_dict(*existing, *it);
    } else if (existing != target.end()) {
      *existing = *it;
    } else {
      target[it.key()] = *it;
    }
  }
}

bool _subscribed_report(std::string_view topic, const std::vector<std::string>& device_ids) {
  // The whole topic must match, letter case included. Printers without a serial are listed as "",
  // and skipping those keeps "device//report" from matching.
  for (const std::string& serial : device_ids)
    if (!serial.empty() && topic == "device/" + serial + "/report") return true;
  return false;
}

void _on_message(std::string_view topic, std::string_view payload) {
  // Splits at each slash and keeps empty parts, so "device/ABC/report" gives three parts with the
  // serial in parts[1]. Whether the topic belongs to the connection is checked by on_message
  // beforehand, not here.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = topic.find('/', start);
    parts.push_back(topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3) return;
  const std::string serial(parts[1]);
  json::Value parsed;
  try {
    // The parser refuses text that is not UTF-8.
    parsed = json::parse(payload);
  } catch (const std::exception&) {
    return;
  }
  // The printers publish objects; anything else is dropped like bad JSON.
  if (!parsed.is_object()) return;
  // Parsing and the clock reading are done before the lock is taken, which keeps other threads'
  // wait short.
  const double at = now_seconds();
  std::lock_guard<std::mutex> guard(_lock);
  // try_emplace leaves an existing report alone, so the merge builds on it; only a new serial
  // starts from an empty object.
  auto [report, inserted] = _status_cache.try_emplace(serial, json::Value::object());
  (void)inserted;
  _merge_dict(report->second, parsed);
  _last_message_at[serial] = at;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Printer list
// ---------------------------------------------------------------------------

std::vector<std::optional<std::string>> cloud_device_ids(sql::Connection& db) {
  // A printer without a serial stays in the list as nullopt and still counts as a cloud printer.
  // The order matters as well: it becomes the order of device_ids, which is part of comparing
  // ConnectionParams, so re-sorting the cloud printers makes the keeper replace the connection.
  std::vector<std::optional<std::string>> ids;
  for (const sql::Row& row : db.query("SELECT id, device_id FROM printers WHERE connection = 'cloud' AND kind = "
                                      "'bambu' ORDER BY sort_order, id")) {
    ids.push_back(optional_text(row["device_id"]));
  }
  return ids;
}

namespace detail {
std::vector<LanRow> _lan_rows(sql::Connection& db) {
  // COALESCE treats NULL like an empty text, so printers lacking an address or access code are
  // left out. A missing serial does not exclude a printer.
  std::vector<LanRow> rows;
  for (const sql::Row& row :
       db.query("SELECT id, device_id, lan_ip, lan_access_code FROM printers WHERE connection = 'lan' AND kind = "
                "'bambu' AND COALESCE(lan_ip, '') != '' AND COALESCE(lan_access_code, '') != '' "
                "ORDER BY sort_order, id")) {
    rows.push_back(LanRow{row["id"].as_int(), optional_text(row["device_id"]),
                          optional_text(row["lan_ip"]).value_or(""),
                          optional_text(row["lan_access_code"]).value_or("")});
  }
  return rows;
}
}  // namespace detail

// Tests the same conditions under which _desired_connections adds the "cloud" entry; the two must
// change together.
bool cloud_configured(sql::Connection& db) {
  const auto user_id = db::get_setting(db, BAMBU_USER_ID_KEY);
  if (!user_id || user_id->empty()) return false;
  const auto token = db::get_setting(db, BAMBU_ACCESS_TOKEN_KEY);
  if (!token || token->empty()) return false;
  return !cloud_device_ids(db).empty();
}

bool is_configured(sql::Connection& db) {
  return cloud_configured(db) || !_lan_rows(db).empty();
}

// ---------------------------------------------------------------------------
// Connection keeper
// ---------------------------------------------------------------------------

namespace detail {
std::vector<std::pair<std::string, ConnectionParams>> _desired_connections(sql::Connection& db) {
  std::vector<std::pair<std::string, ConnectionParams>> wanted;
  const auto user_id = db::get_setting(db, BAMBU_USER_ID_KEY);
  const auto token = db::get_setting(db, BAMBU_ACCESS_TOKEN_KEY);
  const auto cloud_ids = cloud_device_ids(db);
  const Endpoints ends = endpoints();
  if (user_id && !user_id->empty() && token && !token->empty() && !cloud_ids.empty()) {
    // The broker's user name is the account id with "u_" in front, so id 12345 logs in as
    // "u_12345". The final true turns certificate checking on.
    ConnectionParams params{ends.cloud_host, ends.cloud_port, "u_" + *user_id, *token, {}, true};
    for (const auto& id : cloud_ids) params.device_ids.push_back(id.value_or(""));
    wanted.emplace_back("cloud", std::move(params));
  }
  for (const LanRow& row : _lan_rows(db)) {
    // The key uses the row id, so a changed address or code keeps the key and shows up as changed
    // parameters. The final false also marks the connection as LAN for _connect, which picks the
    // address policy by it.
    wanted.emplace_back("lan:" + std::to_string(row.id), ConnectionParams{row.lan_ip,
                                                                          ends.lan_port,
                                                                          std::string(LAN_MQTT_USER),
                                                                          row.lan_access_code,
                                                                          {row.device_id.value_or("")},
                                                                          false});
  }
  return wanted;
}

// Database reads come first, then the shared maps are updated under _lock, and connections are
// closed and opened after it is released, since that involves the network and callbacks that need
// the lock.
void _sync_connections(sql::Connection& db) {
  const auto wanted = _desired_connections(db);
  std::map<std::string, std::string> device_key;
  for (const sql::Row& row : db.query("SELECT id, device_id, connection FROM printers WHERE kind = 'bambu'")) {
    const std::string key =
        text_only(row["connection"]) == "cloud" ? std::string("cloud") : "lan:" + std::to_string(row["id"].as_int());
    // Covers all printers of this kind, even a LAN printer without an access code. Its key gets no
    // state, so get_status reports it as not configured.
    device_key[optional_text(row["device_id"]).value_or("")] = key;
  }
  const auto params_of = [&wanted](const std::string& key) -> const ConnectionParams* {
    for (const auto& [k, params] : wanted)
      if (k == key) return &params;
    return nullptr;
  };
  {
    std::lock_guard<std::mutex> guard(_lock);
    _device_key = std::move(device_key);
    for (auto it = _states.begin(); it != _states.end();) {
      // States of connections no longer wanted are dropped; erase returns the next iterator, so
      // the loop goes on without touching the removed element.
      it = params_of(it->first) ? std::next(it) : _states.erase(it);
    }
  }
  // Keys are collected first because _disconnect erases from _connections, which would invalidate
  // the iterator of this loop.
  std::vector<std::string> stale;
  for (const auto& [key, connection] : _connections) {
    const ConnectionParams* params = params_of(key);
    if (!params || !(*params == connection.params)) stale.push_back(key);
  }
  for (const std::string& key : stale) _disconnect(key);
  for (const auto& [key, params] : wanted) {
    // Covers new keys, those that failed earlier and those just closed: a changed LAN access code
    // closes the old connection above and opens its successor in the same pass.
    if (!_connections.count(key)) _connect(key, params);
  }
}

void _disconnect_all() {
  std::vector<std::string> keys;
  // Copies the keys because _disconnect removes entries from the map. The map has no lock, so no
  // keeper pass may run at the same time.
  for (const auto& entry : _connections) keys.push_back(entry.first);
  for (const std::string& key : keys) _disconnect(key);
}
}  // namespace detail

std::string _explain_connect_error(const ConnectError& error, const std::string& host) {
  switch (error.kind) {
    case ConnectError::Kind::Timeout:
      return "Keine Antwort von " + host + " - Drucker an und im selben Netzwerk? IP-Adresse prüfen.";
    case ConnectError::Kind::Refused:
      return host + " hat die Verbindung abgelehnt - ist der LAN-Zugang des Druckers aktiv?";
    case ConnectError::Kind::Unresolvable:
      return "Der Name " + host + " wurde nicht gefunden - besser die IP-Adresse verwenden.";
    case ConnectError::Kind::Other:
      // Leaves the switch for the general message below, the only one that uses error.text.
      break;
  }
  return "Verbindung zu " + host + " nicht möglich: " + error.text;
}

void start(web::Application& app, bool uses_reloader, std::chrono::milliseconds interval) {
  if (uses_reloader) {
    const char* child = std::getenv(instance_lock::RELOADER_CHILD_ENV);
    // With a reloader, the program runs as a supervising process and a child. Only the child,
    // marked by the environment variable, starts a keeper; otherwise both would connect to the
    // same printers.
    if (!child || std::string_view(child) != "true") return;
  }
  // The detached thread loops without end and holds app by reference, so app must live as long as
  // the process. An exception escaping the thread would end the program, hence the catch-all.
  std::thread([&app, interval] {
    for (;;) {
      try {
        web::AppContext context(app);
        _sync_connections(db::get_db());
      } catch (...) {
        // A failed pass changes nothing more; the next one tries again.
      }
      // The interval is a pause after each pass, not a fixed rhythm, so passes do not overlap. The
      // context is already destroyed at this point.
      std::this_thread::sleep_for(interval);
    }
  }).detach();
}

}  // namespace app::printers::bambu
