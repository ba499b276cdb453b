// Sessions: the cookie carries only a session id signed with HMAC-SHA256
// over the application's secret key; the data stays in a bounded,
// expiring store in memory. Flashed messages live in the session under
// "_flashes" as a list of [category, message] pairs.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/context.h"

namespace web {

class Application;

// The session data of one request (a JSON object). Changes are written back
// to the store when the response leaves.
class Session {
 public:
  Session() : data_(nlohmann::json::object()) {}
  Session(std::string id, nlohmann::json data) : id_(std::move(id)), data_(std::move(data)), original_(data_) {}

  bool contains(const std::string& key) const { return data_.contains(key); }
  nlohmann::json get(const std::string& key, nlohmann::json fallback = nullptr) const;
  void set(const std::string& key, nlohmann::json value) { data_[key] = std::move(value); }
  // Removes a key and gives its value (`fallback` when missing).
  nlohmann::json pop(const std::string& key, nlohmann::json fallback = nullptr);
  void clear() { data_ = nlohmann::json::object(); }
  bool empty() const { return data_.empty(); }
  // Direct access to the data object; changes count like set().
  nlohmann::json& data() { return data_; }
  const nlohmann::json& data() const { return data_; }

  // The store id ("" for a session that has no stored data yet).
  const std::string& id() const { return id_; }
  void set_id(std::string id) { id_ = std::move(id); }
  bool modified() const { return data_ != original_; }
  void mark_saved() { original_ = data_; }

 private:
  std::string id_;
  nlohmann::json data_;
  nlohmann::json original_ = nlohmann::json::object();
};

// The server-side store: at most `capacity` sessions; a session not used
// for `lifetime` is dropped; the least recently used goes first when full.
class SessionStore {
 public:
  explicit SessionStore(size_t capacity = 1000, std::chrono::seconds lifetime = std::chrono::hours(24 * 31));
  std::optional<nlohmann::json> load(const std::string& id);
  void save(const std::string& id, const nlohmann::json& data);
  void remove(const std::string& id);
  size_t size();
  void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

 private:
  struct Entry {
    nlohmann::json data;
    std::chrono::steady_clock::time_point used;
    std::list<std::string>::iterator position;
  };
  void expire(std::chrono::steady_clock::time_point now);
  std::mutex mutex_;
  size_t capacity_;
  std::chrono::seconds lifetime_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recency_;  // most recently used first
  std::function<std::chrono::steady_clock::time_point()> clock_;
};

// Cookie handling of sessions.
struct SessionConfig {
  std::string cookie_name = "session";
  std::string cookie_path = "/";
  bool cookie_secure = false;
};

// "<id>.<signature>" with a base64url HMAC-SHA256 of the id.
std::string sign_session_id(const std::string& key, const std::string& id);
// The id of a signed value, or nullopt when the signature does not match.
std::optional<std::string> unsign_session_id(const std::string& key, const std::string& value);
// A new random id (32 bytes from the OS's secure source, base64url).
std::string new_session_id();

// Flashes a message into the current request's session and raises the
// application's flash signal. Needs a request context.
void flash(const std::string& message, const std::string& category = "message");

// Takes the pending messages out of the session (once per request; later
// calls in the same request give the same list), optionally only those of
// the given categories.
std::vector<FlashedMessage> get_flashed_messages(const std::vector<std::string>& category_filter = {});

}  // namespace web
