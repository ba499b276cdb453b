/*
 * Keeps session data on the server under random ids, and signs those ids so that a returned value
 * can be checked before it is used. The store pairs a map of entries with a recency list, newest
 * at the front; both change together under one mutex. Loading or saving a session renews its
 * lifetime, while lapsed or surplus sessions leave from the back. Flash messages travel inside the
 * session data until a request first reads them.
 */
#include "web/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "web/app.h"
#include "web/context.h"

namespace web {

namespace {

// Writes no padding: one leftover byte gives two characters, two give three. The single byte 0xFF
// becomes "_w" (indexes 63 and 48), and 32 bytes become 43 characters.
std::string base64url(const unsigned char* data, size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == size) {
    unsigned v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (i + 2 == size) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string hmac(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
    throw std::runtime_error("HMAC failed");
  return base64url(digest, length);
}

}  // namespace

nlohmann::json Session::get(const std::string& key, nlohmann::json fallback) const {
  auto it = data_.find(key);
  return it == data_.end() ? fallback : *it;
}

nlohmann::json Session::pop(const std::string& key, nlohmann::json fallback) {
  auto it = data_.find(key);
  if (it == data_.end()) return fallback;
  // Moved out before the erase, which invalidates the iterator.
  nlohmann::json value = std::move(*it);
  data_.erase(it);
  return value;
}

SessionStore::SessionStore(size_t capacity, std::chrono::seconds lifetime)
    : capacity_(capacity), lifetime_(lifetime), clock_([] { return std::chrono::steady_clock::now(); }) {}

// The caller holds the mutex. Every use moves an id to the front, so the back is the longest
// unused and the first live entry ends the search. An entry exactly `lifetime_` old is still kept.
void SessionStore::expire(std::chrono::steady_clock::time_point now) {
  while (!recency_.empty()) {
    auto it = entries_.find(recency_.back());
    if (now - it->second.used <= lifetime_) break;
    entries_.erase(it);
    recency_.pop_back();
  }
}

std::optional<nlohmann::json> SessionStore::load(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  expire(now);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  it->second.used = now;
  // Splicing relinks the node without copying it, so the stored `position` stays valid.
  recency_.splice(recency_.begin(), recency_, it->second.position);
  // The caller gets a copy; changes to it reach the store only through save().
  return it->second.data;
}

void SessionStore::save(const std::string& id, const nlohmann::json& data) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  expire(now);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    it->second.data = data;
    it->second.used = now;
    recency_.splice(recency_.begin(), recency_, it->second.position);
    return;
  }
  // Only a new id needs a place, so updating a known one returns above without evicting any other.
  while (entries_.size() >= capacity_ && !recency_.empty()) {
    entries_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(id);
  entries_.emplace(id, Entry{data, now, recency_.begin()});
}

void SessionStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  recency_.erase(it->second.position);
  entries_.erase(it);
}

size_t SessionStore::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::string sign_session_id(const std::string& key, const std::string& id) {
  return id + "." + hmac(key, id);
}

std::optional<std::string> unsign_session_id(const std::string& key, const std::string& value) {
  if (key.empty()) return std::nullopt;
  // Ids from new_session_id() hold no dot, so the last one separates the signature: "abc.XYZ"
  // splits into "abc" and "XYZ".
  size_t dot = value.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string id = value.substr(0, dot);
  std::string expected = hmac(key, id);
  std::string given = value.substr(dot + 1);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, hence
  // the size check first.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
    return std::nullopt;
  return id;
}

std::string new_session_id() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
  return base64url(bytes, sizeof bytes);
}

void flash(const std::string& message, const std::string& category) {
  Session& s = session();
  nlohmann::json& flashes = s.data()["_flashes"];
  // A missing or malformed list is replaced, as push_back needs an array.
  if (!flashes.is_array()) flashes = nlohmann::json::array();
  flashes.push_back(nlohmann::json::array({category, message}));
  current_app().message_flashed(message, category);
}

std::vector<FlashedMessage> get_flashed_messages(const std::vector<std::string>& category_filter) {
  RequestContext& ctx = current_request_context();
  auto& cache = ctx.flashes();
  // The first call takes the messages of all categories out of the session; later calls in the
  // request read the cache, so differing filters see the same set. Messages a filter leaves out do
  // not return to the session.
  if (!cache) {
    cache.emplace();
    nlohmann::json pending = ctx.session().pop("_flashes", nlohmann::json::array());
    if (pending.is_array()) {
      for (const auto& item : pending)
        if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
          cache->push_back({item[0].get<std::string>(), item[1].get<std::string>()});
    }
  }
  if (category_filter.empty()) return *cache;
  std::vector<FlashedMessage> filtered;
  for (const auto& m : *cache)
    if (std::find(category_filter.begin(), category_filter.end(), m.category) != category_filter.end())
      filtered.push_back(m);
  return filtered;
}

}  // namespace web
