// The printer maker's cloud REST API: the account's user id and its bound
// printers, asked with the account's access token.

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "app/address_check.h"
#include "app/printers/bambu_client.h"
#include "app/printers/peer_access.h"

namespace app::bambu_client {

namespace json = support::json;
using support::json::truthy;

namespace {

constexpr long TIMEOUT_SECONDS = 10;

// The account's printer list is a few kilobytes.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;
constexpr long TOTAL_TIMEOUT_SECONDS = 60;

struct Transfer {
  std::string body;
  bool too_large = false;
  std::string reason;  // reason phrase of the last status line
  std::optional<std::string> refused_address;
};

curl_socket_t open_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto* sa = reinterpret_cast<const sockaddr*>(&address->addr);
  if (!address_check::is_allowed(sa, address_check::Policy::PublicOnly, printers::loopback_allowed())) {
    t->refused_address = address_check::numeric_text(sa);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

// Collects the body up to MAX_ANSWER_BYTES; a longer one ends the transfer
// (also one sent in chunks, whose length nobody announces).
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * count > MAX_ANSWER_BYTES) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 403 Forbidden": the phrase follows the second blank.
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string_view phrase = second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
    while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n')) phrase.remove_suffix(1);
    t->reason = std::string(phrase);
    t->body.clear();
  }
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string text_of(const json::Value& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

const json::Value& field(const json::Value& object, const char* key) {
  static const json::Value null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

json::Value _bambu_get(const std::string& path, const std::string& access_token) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw std::bad_alloc();
  CURL* h = easy.get();
  const std::string url = endpoints().api_base + path;
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, ("Authorization: Bearer " + access_token).c_str()));
  Transfer t;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, TIMEOUT_SECONDS);
  // No byte for the time-out while waiting for the answer ends the request.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, TOTAL_TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_ANSWER_BYTES));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const auto test_ca = printers::test_ca_file();
  if (test_ca) {
    // The test CA in addition to the system's roots.
    curl_easy_setopt(h, CURLOPT_CAINFO, test_ca->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode rc = curl_easy_perform(h);
  if (t.refused_address)
    throw BambuAccountLookupError("Bambu-Cloud nicht erreichbar: " + *t.refused_address +
                                  " ist keine öffentliche Adresse.");
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    throw BambuAccountLookupError("Die Antwort der Bambu-Cloud ist größer als erwartet (mehr als " +
                                  std::to_string(MAX_ANSWER_BYTES / (1024 * 1024)) + " MB) und wurde abgebrochen.");
  if (rc != CURLE_OK)
    throw BambuAccountLookupError(std::string("Bambu-Cloud nicht erreichbar: ") +
                                  (error_text[0] ? error_text : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401)
    throw BambuAccountLookupError(
        "Token wurde von Bambu abgelehnt (401) - bitte einen frischen Cookie-Wert aus MakerWorld holen.");
  if (status >= 400 && status <= 599)
    throw BambuAccountLookupError("Bambu-Cloud antwortete mit einem Fehler: " + std::to_string(status) +
                                  (status < 500 ? " Client Error: " : " Server Error: ") + t.reason +
                                  " for url: " + url);
  try {
    return json::parse(t.body);
  } catch (const json::ParseError&) {
    throw BambuAccountLookupError("Antwort der Bambu-Cloud konnte nicht gelesen werden (kein JSON).");
  }
}

std::string fetch_user_id(const std::string& access_token) {
  const json::Value answer = _bambu_get("/v1/design-user-service/my/preference", access_token);
  const json::Value& uid = field(answer, "uid");
  if (!truthy(uid))
    throw BambuAccountLookupError("Antwort enthielt keine User-ID (uid) - Token evtl. falsch oder abgelaufen.");
  return text_of(uid);
}

std::vector<CloudDevice> fetch_devices(const std::string& access_token) {
  const json::Value answer = _bambu_get("/v1/iot-service/api/user/bind", access_token);
  json::Value list = field(answer, "devices");
  if (!truthy(list)) list = field(answer, "bind_list");
  std::vector<CloudDevice> devices;
  if (!list.is_array()) return devices;
  for (const auto& entry : list) {
    const json::Value& id = field(entry, "dev_id");
    if (!truthy(id)) continue;
    CloudDevice device{text_of(id), {}};
    if (truthy(field(entry, "name")))
      device.name = text_of(field(entry, "name"));
    else if (truthy(field(entry, "dev_model_name")))
      device.name = text_of(field(entry, "dev_model_name"));
    else
      device.name = device.dev_id;
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace app::bambu_client
