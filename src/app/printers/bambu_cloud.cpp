// The printer maker's cloud REST API: the account's user id and its bound
// printers, asked with the account's access token.

#include <chrono>

#include "app/address_check.h"
#include "app/printers/bambu_client.h"
#include "app/printers/peer_access.h"
#include "support/http_client.h"

namespace app::printers::bambu {

namespace json = support::json;
using support::json::truthy;

namespace {

// Sends GET requests with a bearer token to the Bambu cloud and turns the JSON answers into a user
// id or a list of devices. fetch_user_id and fetch_devices both go through _bambu_get, which sets
// the limits, turns transport failures, error statuses and unreadable JSON into a
// BambuAccountLookupError with a German message, and hands back the parsed answer. The callers
// then read it through field, which yields null for a missing key, so an unexpected shape is dealt
// with by their own checks.
constexpr long TIMEOUT_SECONDS = 10;

// The account's printer list is a few kilobytes.
constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;
// Bounds the request as a whole: a body that trickles in every few seconds never reaches the
// 10-second stall limit, but still ends after 60.
constexpr long TOTAL_TIMEOUT_SECONDS = 60;

// Strings come back without JSON quotes and other values as their JSON text, so the number 12345
// and the string "12345" give the same id.
std::string text_of(const json::Value& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// The reference points into object or at the static null, so object must outlive it; callers
// therefore keep the parsed answer in a local variable.
const json::Value& field(const json::Value& object, const char* key) {
  static const json::Value null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

namespace {
// One GET of the cloud REST API (HTTPS, verified, public addresses only, 10 s).
json::Value _bambu_get(const std::string& path, const std::string& access_token) {
  const std::string url = endpoints().api_base + path;
  support::http::Request request;
  request.url = url;
  request.protocols = "https";
  request.http_1_1 = true;
  request.headers = {"Authorization: Bearer " + access_token};
  request.connect_timeout = std::chrono::seconds(TIMEOUT_SECONDS);
  // No byte for the time-out while waiting for the answer ends the request.
  request.stall_timeout = std::chrono::seconds(TIMEOUT_SECONDS);
  request.total_timeout = std::chrono::seconds(TOTAL_TIMEOUT_SECONDS);
  request.max_body_bytes = MAX_ANSWER_BYTES;
  if (const auto test_ca = printers::test_ca_file()) {
    // The test CA in addition to the system's roots.
    request.ca_file = *test_ca;
    request.ca_path = "/etc/ssl/certs";
  }
  request.allow_address = [](const sockaddr& address) {
    return address_check::is_allowed(&address, address_check::Policy::PublicOnly, printers::loopback_allowed());
  };

  const support::http::Response r = support::http::perform(request);
  // The specific failures are tested before the general ok check so that their own messages win
  // over the generic one.
  if (r.refused_address)
    throw BambuAccountLookupError("Bambu-Cloud nicht erreichbar: " +
                                  address_check::numeric_text(reinterpret_cast<const sockaddr*>(&*r.refused_address)) +
                                  " ist keine öffentliche Adresse.");
  if (r.failure == support::http::Failure::too_large)
    throw BambuAccountLookupError("Die Antwort der Bambu-Cloud ist größer als erwartet (mehr als " +
                                  std::to_string(MAX_ANSWER_BYTES / (1024 * 1024)) + " MB) und wurde abgebrochen.");
  if (!r.ok()) throw BambuAccountLookupError("Bambu-Cloud nicht erreichbar: " + r.error_text);
  const long status = r.status;
  // Has to precede the 400-599 range, which includes 401 and would replace the hint about a fresh
  // token.
  if (status == 401)
    throw BambuAccountLookupError(
        "Token wurde von Bambu abgelehnt (401) - bitte einen frischen Cookie-Wert aus MakerWorld holen.");
  if (status >= 400 && status <= 599)
    throw BambuAccountLookupError("Bambu-Cloud antwortete mit einem Fehler: " + std::to_string(status) +
                                  (status < 500 ? " Client Error: " : " Server Error: ") + r.head.reason +
                                  " for url: " + url);
  try {
    return json::parse(r.body);
  } catch (const json::ParseError&) {
    throw BambuAccountLookupError("Antwort der Bambu-Cloud konnte nicht gelesen werden (kein JSON).");
  }
}
}  // namespace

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
  // The list is accepted under either key; bind_list is consulted only when devices is missing or
  // falsy.
  if (!truthy(list)) list = field(answer, "bind_list");
  std::vector<CloudDevice> devices;
  // An answer without a list counts as an account with no printers, not as an error.
  if (!list.is_array()) return devices;
  for (const auto& entry : list) {
    const json::Value& id = field(entry, "dev_id");
    // Without an id the entry is skipped, and the rest of the list is still used.
    if (!truthy(id)) continue;
    CloudDevice device{text_of(id), {}};
    // The name falls back to the model name and then to the id, so it is not left blank.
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

}  // namespace app::printers::bambu
