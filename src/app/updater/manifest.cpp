// The update manifest: versions, fetching, normalising, trusted addresses
// and the signature test.
#include <cstdlib>
#include <mutex>
#include <regex>

#include "app/core/version.h"
#include "app/updater/ed25519.h"
#include "app/updater/http.h"
#include "app/updater/internal.h"
#include "app/updater/updater.h"
#include "support/json.h"

namespace app::updater {

namespace {

// Guards site_override. std::mutex is not recursive, so code holding it must not call current_site
// or the address functions built on it.
std::mutex site_mutex;
std::optional<SiteOverride> site_override;

// An unset variable comes back as null, which std::string must not be built from; unset and empty
// both give "".
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text form of a manifest value: a missing key, null, false, 0 and empty
// values give ""; texts stay; numbers give their decimal form.
std::string to_text(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_boolean()) return value->get<bool>() ? "true" : "";
  if (value->is_number_integer() || value->is_number_unsigned()) {
    const std::string text = value->dump();
    return text == "0" ? "" : text;
  }
  // Numbers are accepted where text is expected: a version written as 1.4 without quotes becomes
  // "1.4" and still passes parse_version.
  if (value->is_number_float()) return value->get<double>() == 0.0 ? "" : value->dump();
  if (value->empty()) return "";
  return support::json::dumps(*value, support::json::DumpOptions::unicode());
}

// The result points into `data` and is valid only while that value lives unchanged. Null means the
// key is missing; a key holding null gives a pointer to a null value.
const Json* member(const Json& data, const char* key) {
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::string lower_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Capital letters are refused, so validate lowercases hash and signature before asking.
bool hex_of_length(const std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives 0 for whatever is no usable size: missing, negative, fractional, too large, or text with
// other characters than digits. The text "1048576" counts like the number, "12 MB" gives 0.
std::int64_t size_of(const Json* value) {
  if (!value) return 0;
  // Must come before the signed test: is_number_integer is also true for unsigned values, and one
  // above INT64_MAX would wrap when read as signed.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n < 0 ? 0 : n;
  }
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // Eighteen digits always fit below INT64_MAX, which has nineteen, so std::stoll cannot throw
    // for overflow.
    if (text.empty() || text.size() > 18) return 0;
    for (char c : text)
      if (c < '0' || c > '9') return 0;
    return std::stoll(text);
  }
  return 0;
}

struct UrlParts {
  std::string scheme;
  std::string netloc;
};

// Takes only the scheme and the host part from the front of an address. The scheme is lowercased;
// netloc keeps its case and includes a port or user name. Parts not found stay empty, and
// _allowed_url refuses an empty scheme.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const auto colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = url.substr(0, colon);
    const bool valid =
        std::isalpha(static_cast<unsigned char>(scheme[0])) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (valid) {
      parts.scheme = lower_ascii(std::string(scheme));
      url.remove_prefix(colon + 1);
    }
  }
  if (url.rfind("//", 0) == 0) {
    url.remove_prefix(2);
    const auto end = url.find_first_of("/?#");
    parts.netloc = std::string(url.substr(0, end));
  }
  return parts;
}

// Fallback when the site has no version file: asks for the fixed setup address and reads the
// version from the file name in the redirect's target. The record carries no address, hash or
// signature, so status can report it as available but not as installable.
Json from_fixed_url() {
  http::Request request;
  request.url = FIXED_SETUP_URL();
  request.head = true;
  const http::Answer answer = http::perform(request);
  static const std::regex pattern(SETUP_NAME, std::regex::icase | std::regex::ECMAScript);
  std::smatch match;
  // `match` keeps iterators into this string, so it has to be a named variable that lives until
  // match[1] is read.
  const std::string location = answer.location.value_or("");
  const bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 || answer.status == 307 ||
                        answer.status == 308;
  if (!redirect || !std::regex_search(location, match, pattern))
    throw CheckError("Auf der Webseite ist noch keine Version zum Herunterladen hinterlegt.");
  Json record = Json::object();
  record["version"] = match[1].str();
  record["datum"] = "";
  record["verfuegbar"] = true;
  record["url"] = "";
  record["groesse"] = 0;
  record["sha256"] = "";
  record["neu"] = Json::array();
  record["wichtig"] = false;
  record["quelle"] = "weiterleitung";
  return record;
}

}  // namespace

// ---- site ----

namespace detail {
void _set_site_for_tests(std::optional<SiteOverride> site) {
  std::lock_guard lock(site_mutex);
  site_override = std::move(site);
}
}  // namespace detail

// Hands out a copy made under the lock, so a later replacement does not change what a caller
// already holds.
SiteOverride current_site() {
  std::lock_guard lock(site_mutex);
  if (site_override) return *site_override;
  SiteOverride site;
  site.host = UPDATE_HOST;
  return site;
}

std::string update_host() {
  return current_site().host;
}
std::string VERSION_URL() {
  return "https://" + update_host() + "/download/version.json";
}
std::string FIXED_SETUP_URL() {
  return "https://" + update_host() + "/download/norvelka-setup.exe";
}
std::string DOWNLOAD_PREFIX() {
  return "https://" + update_host() + "/download/";
}
std::string DOWNLOAD_PAGE() {
  return "https://" + update_host() + "/download.html";
}

// ---- text helpers ----

std::string trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// Counts the bytes that start a character and stops before number n + 1, so a character is not cut
// in half. For "äb" and n = 1 the two bytes of "ä" are kept and the loop breaks at "b".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
    ++i;
  }
  return std::string(text.substr(0, i));
}

// ---- versions ----

std::optional<VersionNumber> parse_version(std::string_view text) {
  // Two to four groups of digits: "7" and "1.2.3.4.5" are refused, which also keeps `index` within
  // the four places.
  static const std::regex pattern(R"(\d+(?:\.\d+){1,3})");
  const std::string stripped = trim(text);
  if (!std::regex_match(stripped, pattern)) return std::nullopt;
  // Groups not given stay 0, so "1.4" and "1.4.0" both become {1, 4, 0, 0} and count as the same
  // version.
  VersionNumber number{0, 0, 0, 0};
  std::size_t index = 0, start = 0;
  while (start <= stripped.size()) {
    const auto dot = stripped.find('.', start);
    const std::string group = stripped.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    std::size_t value = 0;
    for (char c : group) {
      // A group beyond 64 bits makes the text no version text.
      if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    number[index++] = value;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return number;
}

std::optional<VersionNumber> parse_version_value(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_version(value.get_ref<const std::string&>());
}

// False when either text is no version, so unreadable text does not count as an update. Groups
// compare as numbers from the left: 1.10 is newer than 1.9.
bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  return a && b && *a > *b;
}

bool is_newer(std::string_view candidate) {
  return is_newer(candidate, version::APP_VERSION);
}

// ---- development overrides ----

bool development_run() {
  return version::DEVELOPMENT_RUN;
}

// Outside a development run the variable is not read at all, and _allowed_url and fetch_latest
// follow the built-in rules alone.
std::string _override_url() {
  if (!development_run()) return "";
  return trim(env_text("NORVELKA_UPDATE_URL"));
}

std::string public_key_text() {
  {
    // Reads site_override directly, since current_site would take the same lock again. A
    // replacement with an empty key falls through to the next source.
    std::lock_guard lock(site_mutex);
    if (site_override && !site_override->public_key.empty()) return site_override->public_key;
  }
  if (development_run()) {
    const std::string key = env_text("NORVELKA_UPDATE_PUBKEY");
    if (!key.empty()) return key;
  }
  return UPDATE_PUBLIC_KEY;
}

// ---- trusted addresses and the signature ----

bool _allowed_url(std::string_view url, std::string_view prefix) {
  // With an override set, http or https is enough if host and port equal the override's, whatever
  // the prefix. Otherwise the address must be https and begin with the prefix, if one is given,
  // letter for letter.
  const UrlParts parts = split_url(url);
  const std::string override_url = _override_url();
  if (!override_url.empty() && (parts.scheme == "http" || parts.scheme == "https") &&
      parts.netloc == split_url(override_url).netloc)
    return true;
  if (parts.scheme != "https") return false;
  // DOWNLOAD_PREFIX has a slash after the host, so a longer host name that merely starts the same
  // does not match.
  if (!prefix.empty()) return url.rfind(prefix, 0) == 0;
  return true;
}

// These exact bytes are what the signature covers: SIGN_PREFIX, then for example "1.4.2", a bar
// and the hash. Changing the form makes existing signatures fail.
std::string signed_message(std::string_view version, std::string_view sha256) {
  std::string message(SIGN_PREFIX);
  message.append(version);
  message += '|';
  message.append(sha256);
  return message;
}

// Expects the normalised record: validate has trimmed the version and lowercased the hash, so
// those forms must be the signed ones. An exception on the way counts as a failed test.
bool _signature_ok(const Json& record) {
  try {
    if (!record.is_object()) return false;
    const Json* version = member(record, "version");
    const Json* sha = member(record, "sha256");
    if (!version || !sha) return false;
    app::updater::ed25519::Bytes key, signature;
    if (!app::updater::ed25519::from_hex(public_key_text(), key)) return false;
    const std::string message = signed_message(to_text(version), to_text(sha));
    const Json* sig = member(record, "signatur");
    if (!app::updater::ed25519::from_hex(sig ? to_text(sig) : std::string(), signature)) return false;
    return app::updater::ed25519::verify(
        key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), signature);
  } catch (...) {
    return false;
  }
}

// ---- normalising and fetching ----

Json validate(const Json& data) {
  // Only a wrong outer type or an unreadable version throws. Other unusable fields get a neutral
  // value, and keys not copied below are dropped.
  if (!data.is_object()) throw CheckError("Die Versionsdatei hat ein unerwartetes Format.");
  const std::string version = trim(to_text(member(data, "version")));
  if (!parse_version(version)) throw CheckError("Die Versionsdatei enthält keine gültige Versionsnummer.");

  Json record = Json::object();
  record["version"] = version;
  record["datum"] = first_chars(to_text(member(data, "datum")), 10);
  const Json* available = member(data, "verfuegbar");
  // Only a literal false switches this off; a missing key or the text "false" leaves the version
  // available. `wichtig` works the other way round and needs a literal true.
  record["verfuegbar"] = !(available && available->is_boolean() && !available->get<bool>());
  std::string url = trim(to_text(member(data, "url")));
  // A refused address becomes "" instead of an error: the version is still reported, but status
  // will not call it installable.
  record["url"] = _allowed_url(url, DOWNLOAD_PREFIX()) ? url : "";
  record["groesse"] = size_of(member(data, "groesse"));
  std::string sha = lower_ascii(trim(to_text(member(data, "sha256"))));
  record["sha256"] = hex_of_length(sha, 64) ? sha : "";
  std::string signature = lower_ascii(trim(to_text(member(data, "signatur"))));
  record["signatur"] = hex_of_length(signature, 128) ? signature : "";
  Json news = Json::array();
  if (const Json* lines = member(data, "neu"); lines && lines->is_array()) {
    for (const auto& line : *lines) {
      // Stops at 30 lines, counting entries that turn into "" as well.
      if (news.size() == 30) break;
      news.push_back(first_chars(to_text(&line), 300));
    }
  }
  record["neu"] = news;
  const Json* important = member(data, "wichtig");
  record["wichtig"] = important && important->is_boolean() && important->get<bool>();
  record["quelle"] = "versionsdatei";
  return record;
}

Json fetch_latest() {
  // Read once, so the address, the permission for plain http and the 404 rule all follow the same
  // answer.
  const std::string override_url = _override_url();
  const std::string url = override_url.empty() ? VERSION_URL() : override_url;
  if (!_allowed_url(url)) throw CheckError("Die Update-Adresse muss mit https:// beginnen.");
  try {
    http::Request request;
    request.url = url;
    request.headers = {"Cache-Control: no-cache"};
    request.allow_http = !override_url.empty();
    const http::Answer answer = http::perform(request);
    // With an override a 404 is an error instead. The fallback runs inside the try, so its
    // connection errors are translated below too.
    if (answer.status == 404 && override_url.empty()) return from_fixed_url();
    if (answer.status != 200)
      throw CheckError("Die Webseite antwortet mit Fehler " + std::to_string(answer.status) + ".");
    Json data;
    // check() catches CheckError alone, so parser and HTTP errors are turned into that type here.
    try {
      data = support::json::parse(answer.body);
    } catch (const support::json::ParseError&) {
      throw CheckError("Die Versionsdatei lässt sich nicht lesen.");
    }
    return validate(data);
  } catch (const http::TooLarge& error) {
    throw CheckError(error.what());
  } catch (const http::ClientError&) {
    throw CheckError("Keine Verbindung zu " + update_host() + ".");
  }
}

}  // namespace app::updater
