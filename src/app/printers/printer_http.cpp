/*
 * Polls the home network's HTTP printers in the background and boils their differing JSON answers
 * down to one common status per printer. The loop in `start` reads the printer rows, `_schedule`
 * matches them with the entries in `_entries` and hands due ones to a thread pool, and `_poll_one`
 * runs the adapter for the printer's kind and stores the outcome, which `get_status` copies out.
 * Requests run without `_lock`; an entry's `busy` flag keeps two polls from sharing its session.
 * Failures travel as exceptions up to `_poll_one` or `_test_once`, which turn them into the German
 * texts shown to the user.
 */
#include "app/printers/printer_http.h"

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "app/address_check.h"
#include "app/core/urls.h"
#include "app/db/connection.h"
#include "app/instance_lock.h"
#include "app/printers/bambu_client.h"
#include "app/printers/peer_access.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/context.h"

namespace app::printer_http {

using printers::PrinterStatusData;
using support::json::truthy;

// An unknown kind gives an empty view; `validate_input` relies on that to reject a kind that is
// not in KINDS.
std::string_view kind_label(std::string_view kind) {
  for (const auto& [key, label] : KINDS)
    if (key == kind) return label;
  return {};
}

// The pointer leads into the constant table and needs no freeing; an unknown kind gives null, so
// callers test it before use.
const KindInfo* kind_info(std::string_view kind) {
  for (const auto& info : KIND_INFO)
    if (info.key == kind) return &info;
  return nullptr;
}

namespace {

// Falls back to the raw kind when the table has no row, so a message is never left without a noun.
std::string long_label(std::string_view kind) {
  const KindInfo* info = kind_info(kind);
  return info ? std::string(info->long_label) : std::string(kind);
}

// Changes ASCII letters only and ignores the locale, so the bytes of a UTF-8 umlaut pass through
// untouched.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Python truthiness of a JSON value.
const Json& empty_object() {
  // Static because `sub` hands out references to it; a local object would be gone by the time the
  // caller reads it.
  static const Json value = Json::object();
  return value;
}

// `parent[key]`, where a missing or false value counts as an empty object;
// a value of another type where an object is read is an unexpected answer.
const Json& sub(const Json& parent, const char* key) {
  // Throws a plain runtime_error, not a PollError; `_poll_one` turns it into its "Unerwartete
  // Antwort" message. The reference returned at the end points into `parent`, so the parent must
  // outlive it and stay unchanged.
  if (!parent.is_object()) throw std::runtime_error("Objekt erwartet statt " + std::string(parent.type_name()));
  auto it = parent.find(key);
  // Lets lookups be chained: for {"result": null} the next `sub` or `member` sees an empty object
  // and finds nothing, rather than failing the poll.
  if (it == parent.end() || !truthy(*it)) return empty_object();
  if (!it->is_object()) throw std::runtime_error(std::string(key) + " ist kein Objekt");
  return *it;
}

// `parent[key]`, or null when missing.
const Json& member(const Json& parent, const char* key) {
  // Static for the same reason as in `empty_object`: the caller receives a reference.
  static const Json null_value;
  if (!parent.is_object()) throw std::runtime_error("Objekt erwartet statt " + std::string(parent.type_name()));
  auto it = parent.find(key);
  return it == parent.end() ? null_value : *it;
}

// Text of a value as Python's str() gives it for JSON scalars.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Numbers come out as JSON writes them, 12 as "12"; arrays and objects become their JSON text.
  return v.dump();
}

// The value if it is a non-empty text or other truthy value, as text; else "".
std::string text_or_empty(const Json& v) {
  return truthy(v) ? as_text(v) : std::string();
}

// Accepts numbers that a service sends as text, and counts true and false as 1 and 0. Null, arrays
// and objects give nothing.
std::optional<double> to_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return support::parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Takes 12 and 12.0 but neither 12.5 nor the text "12", so a layer number is never the result of
// rounding.
std::optional<std::int64_t> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound of 9e18 lies just below the largest 64-bit integer (about 9.22e18), so the cast
    // cannot overflow; the finiteness test comes first for NaN and infinity.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Rounds rather than truncates, and turns an exception from the rounding into "no value", so one
// odd number does not fail the whole poll.
std::optional<std::int64_t> as_int(std::optional<double> v) {
  if (!v) return std::nullopt;
  try {
    return support::round_to_int(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Address splitting
// ---------------------------------------------------------------------------

UrlParts _split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  // Scheme: letters first, then letters, digits, "+-."; followed by ":".
  const auto colon = rest.find(':');
  // A colon at position 0 has no scheme before it; this test also guarantees that `scheme[0]`
  // exists.
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view scheme = rest.substr(0, colon);
    bool ok = std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (ok) {
      parts.scheme = lower(std::string(scheme));
      rest.remove_prefix(colon + 1);
    }
  }
  std::string_view netloc;
  // Without "//" there is no network part, so host and port stay empty and everything that remains
  // is path, query or fragment.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    netloc = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment goes before the query is looked for, because a "?" behind "#" belongs to the
  // fragment: "/a#b?c" has fragment "b?c" and no query.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    // Recorded apart from the text, so that a bare trailing "?" with nothing behind it still
    // counts as a query; the other two flags work alike.
    parts.has_query = true;
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);

  // The last "@" separates the user part, so "a@b@host" yields user part "a@b" and host "host".
  const auto at = netloc.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    parts.userinfo = std::string(netloc.substr(0, at));
    netloc.remove_prefix(at + 1);
  }
  // Compares two "not found" results: they differ when just one kind of bracket is present. After
  // this test an opening bracket at the front is known to have a closing one.
  if ((netloc.find('[') == std::string_view::npos) != (netloc.find(']') == std::string_view::npos))
    throw std::invalid_argument("Invalid IPv6 URL");
  std::string_view host = netloc;
  if (!netloc.empty() && netloc.front() == '[') {
    // Inside brackets colons belong to the address, so only one right behind the closing bracket
    // starts a port: "[a:b]:80" gives host "a:b" and port "80".
    const auto close = netloc.find(']');
    host = netloc.substr(1, close - 1);
    std::string_view after = netloc.substr(close + 1);
    if (!after.empty() && after.front() == ':') parts.port = std::string(after.substr(1));
  } else {
    // "host:" with nothing after the colon leaves the port empty, which callers treat the same as
    // no port.
    const auto last = netloc.rfind(':');
    if (last != std::string_view::npos) {
      host = netloc.substr(0, last);
      parts.port = std::string(netloc.substr(last + 1));
    }
  }
  // Host names do not depend on case, so one spelling is kept.
  parts.host = lower(std::string(host));
  return parts;
}

std::string _host(const std::string& base) {
  const UrlParts parts = _split_url(base);
  return parts.port.empty() ? parts.host : parts.host + ":" + parts.port;
}

// Used wherever something answers but not as this kind would: a body that is not JSON, a 404, or a
// version answer without the expected fields.
std::string _wrong_kind_message(std::string_view kind, std::string_view base) {
  return "Unter " + std::string(base) + " antwortet kein " + long_label(kind) + " - Druckertyp oder Port prüfen.";
}

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

namespace {

// Sessions are created on different threads, while libcurl's global set-up must run once before
// any handle is made; `call_once` makes late comers wait until it is done.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the curl callbacks collect during one request. It lives on the stack of `Session::get`, and
// the callbacks reach it through their data pointers.
struct Transfer {
  std::string body;
  bool too_large = false;
  std::string location;
  std::optional<std::string> refused_address;  // address the home-network policy refused
};

// libcurl calls this after name resolution and before it connects, so the check sees the numeric
// address behind a host name too. A refusal looks to curl like a failed connection; the real
// reason is kept in `refused_address` for `get` to report.
curl_socket_t open_socket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto* sa = reinterpret_cast<const sockaddr*>(&address->addr);
  if (!address_check::is_allowed(sa, address_check::Policy::HomeNetwork, printers::loopback_allowed())) {
    const std::string shown = address_check::numeric_text(sa);
    // An address that cannot be written as text still needs a value here, since `get` recognises
    // the refusal by this field being set.
    t->refused_address = shown.empty() ? std::string("die Adresse") : shown;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

// Collects the body up to MAX_ANSWER_BYTES; a longer one ends the transfer
// (also one sent in chunks, whose length nobody announces).
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Tested before appending, so the body never grows past the limit; an answer of exactly
  // MAX_ANSWER_BYTES is still accepted. Returning 0 for a non-empty piece makes curl stop with a
  // write error, and `too_large` tells `get` what that meant.
  if (t->body.size() + size * count > MAX_ANSWER_BYTES) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * count);
  return size * count;
}

// libcurl delivers one complete header line per call, and expects the full byte count back; any
// other value would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line (digest authentication answers twice): start over.
  if (line.substr(0, 5) == "HTTP/") {
    // Otherwise the redirect target or body of the first answer could end up in the final one.
    t->location.clear();
    t->body.clear();
  }
  const auto colon = line.find(':');
  // Header names are compared in lower case because HTTP servers may write "Location" or
  // "location".
  if (colon != std::string_view::npos && lower(std::string(line.substr(0, colon))) == "location") {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The line still carries its closing CR and LF, which must not get into the message or address
    // text.
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t->location = std::string(value);
  }
  return size * count;
}

}  // namespace

// The easy handle only refers to the header list and does not copy it, so both are kept together
// for the session's lifetime.
struct Session::Impl {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string kind;
  std::string key;
};

// Sets up everything that stays the same between requests; `get` adds only the URL and the
// callback data. Keeping the handle lets curl reuse an open connection for the next poll of the
// same printer.
Session::Session(std::string kind, std::string key) : impl_(std::make_unique<Impl>()) {
  init_curl();
  impl_->kind = std::move(kind);
  impl_->key = std::move(key);
  impl_->easy = curl_easy_init();
  if (!impl_->easy) throw std::bad_alloc();
  impl_->headers = curl_slist_append(nullptr, "Accept: application/json");
  if (!impl_->key.empty()) impl_->headers = curl_slist_append(impl_->headers, ("X-Api-Key: " + impl_->key).c_str());
  CURL* h = impl_->easy;
  // The return codes are gathered so that an option the linked libcurl does not accept fails the
  // constructor instead of being silently ignored. Redirects are not followed, because `_get_json`
  // reports the new address to the user. Signals are off since transfers run on several threads.
  // The size option stops answers that announce too great a length; `on_body` handles the rest.
  const CURLcode setup[] = {
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_PROXY, ""),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L),
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(CONNECT_TIMEOUT_SECONDS)),
      // Less than one byte within the read time-out ends the request.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L),
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(READ_TIMEOUT_SECONDS)),
      curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(TOTAL_TIMEOUT_SECONDS)),
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_ANSWER_BYTES)),
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, impl_->headers),
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header),
  };
  for (CURLcode rc : setup)
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  // Here the key also serves as the password for digest authentication. The server first answers
  // with a challenge and then again with the content, the double answer that `on_header` allows
  // for.
  if (!impl_->key.empty() && impl_->kind == "prusalink") {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    curl_easy_setopt(h, CURLOPT_USERNAME, "maker");
    curl_easy_setopt(h, CURLOPT_PASSWORD, impl_->key.c_str());
  }
}

Session::~Session() {
  if (impl_) {
    // The handle goes first, as it still refers to the header list freed after it.
    curl_easy_cleanup(impl_->easy);
    curl_slist_free_all(impl_->headers);
  }
}

// Runs one request and returns any HTTP status, 4xx and 5xx included, as an Answer for `_get_json`
// to judge; only failures of the transfer itself are thrown here. The handle is changed during the
// call, so a session serves one thread at a time.
Session::Answer Session::get(const std::string& kind, const std::string& base, const std::string& url) {
  CURL* h = impl_->easy;
  Transfer t;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  const CURLcode rc = curl_easy_perform(h);
  // `t` dies when this function returns or throws while the handle lives on, so no pointer to it
  // may remain there.
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  // This and the size test come before the look at `rc`, because curl reports both cases only with
  // a general code such as "could not connect" or "write error".
  if (t.refused_address)
    throw PollError(std::string(printers::STATE_ERROR), "Verbindung zu " + _host(base) + " nicht möglich: " +
                                                            *t.refused_address + " ist keine Adresse im Heimnetz.");
  // Two ways to the same message: curl itself refuses a too great announced length, and `on_body`
  // stops a body that turns out too long.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    const KindInfo* info = kind_info(kind);
    throw PollError(std::string(printers::STATE_ERROR),
                    "Die Antwort von " + _host(base) + " ist zu groß (mehr als " +
                        std::to_string(MAX_ANSWER_BYTES / (1024 * 1024)) +
                        " MB) und wurde abgebrochen - antwortet dort " + "wirklich " +
                        std::string(info ? info->long_label : "ein Drucker") + "? Adresse und Port prüfen.");
  }
  if (rc != CURLE_OK) {
    // The state tells two situations apart: STATE_ERROR for something to change in the settings
    // (scheme, name), STATE_DISCONNECTED for a printer that may merely be switched off.
    switch (rc) {
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CLIENTCERT:
        throw PollError(std::string(printers::STATE_ERROR),
                        "HTTPS-Verbindung fehlgeschlagen - die Adresse mit http:// versuchen.");
      // Covers the connect limit, the stalled-transfer limit and the total limit alike; curl uses
      // the same code for all three.
      case CURLE_OPERATION_TIMEDOUT:
        throw PollError(std::string(printers::STATE_DISCONNECTED),
                        "Keine Antwort von " + _host(base) + " - Drucker an und im selben Netzwerk? Adresse prüfen.");
      case CURLE_COULDNT_RESOLVE_HOST:
        throw PollError(
            std::string(printers::STATE_ERROR),
            "Der Name " + _split_url(base).host + " wurde nicht gefunden - besser die IP-Adresse verwenden.");
      case CURLE_COULDNT_CONNECT: {
        // curl's code alone does not say why the connection failed. The system error does:
        // ECONNREFUSED means the host is up but nothing listens on that port, so the hint is about
        // the port rather than the power switch.
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        if (os_errno == ECONNREFUSED) {
          const KindInfo* info = kind_info(kind);
          throw PollError(std::string(printers::STATE_DISCONNECTED),
                          _host(base) + " hat die Verbindung abgelehnt - Port prüfen (" +
                              std::string(info ? info->port_hint : "") + ").");
        }
        throw PollError(std::string(printers::STATE_DISCONNECTED),
                        "Keine Verbindung zu " + _host(base) + " - Drucker an und im selben Netzwerk? Adresse prüfen.");
      }
      default:
        // Rare transfer errors have no text of their own; in `_poll_one` curl's words are appended
        // to the general message.
        throw std::runtime_error(curl_easy_strerror(rc));
    }
  }
  Answer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.location = std::move(t.location);
  answer.body = std::move(t.body);
  return answer;
}

std::unique_ptr<Session> _session(std::string_view kind, std::string_view key) {
  return std::make_unique<Session>(std::string(kind), std::string(key));
}

// Turns an HTTP answer into JSON or an exception. PollError carries a finished text for the user,
// while HttpStatus leaves the meaning of a code to the caller, since 404, 409 or 503 mean
// different things to the different services.
Json _get_json(Session& session, std::string_view kind, const std::string& base, const std::string& path,
               bool allow_204) {
  const std::string kind_text(kind);
  const Session::Answer answer = session.get(kind_text, base, base + path);
  const long status = answer.status;
  // 204 has no body, so parsing it would wrongly end in the wrong-kind message. A caller that
  // allows it gets JSON null and must be ready for that.
  if (allow_204 && status == 204) return Json();
  if (status == 401 || status == 403) {
    const bool prusa = kind == "prusalink";
    throw PollError(std::string(printers::STATE_ERROR),
                    std::string("Zugriff verweigert - ") + (prusa ? "Passwort bzw. API-Key" : "API-Key") + " prüfen" +
                        (prusa ? " (Druckerdisplay → Einstellungen → Netzwerk → PrusaLink)" : "") + ".");
  }
  // Comes after the 401/403 test, which has its own text, and before the redirect test, so that
  // only 300 to 399 are left for the latter.
  if (status >= 400) throw HttpStatus(static_cast<int>(status));
  if (status >= 300)
    throw PollError(std::string(printers::STATE_ERROR),
                    _host(base) + " leitet auf " +
                        (answer.location.empty() ? std::string("eine andere Adresse") : answer.location) +
                        " weiter - bitte diese Adresse eintragen.");
  try {
    // A body that is not JSON, such as the HTML page of a router, shows that some other service is
    // listening there.
    return support::json::parse(answer.body);
  } catch (const support::json::ParseError&) {
    throw PollError(std::string(printers::STATE_ERROR), _wrong_kind_message(kind, base));
  }
}

// ---------------------------------------------------------------------------
// Value helpers
// ---------------------------------------------------------------------------

std::optional<double> rounded_number(const Json& value, int digits) {
  // Numbers sent as text count as well, because `to_float` reads them; anything that is no number
  // gives none.
  const auto number = to_float(value);
  // Numbers that are not finite give none, so the status stays valid JSON.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  try {
    const double rounded = support::round_to(*number, digits);
    if (!std::isfinite(rounded)) return std::nullopt;
    return rounded;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes seconds and gives whole minutes, rounded: 5400 becomes 90. A negative time, such as -120,
// ends as 0 rather than -2.
std::optional<std::int64_t> _minutes(const Json& value) {
  if (value.is_null()) return std::nullopt;
  const auto number = to_float(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const auto minutes = as_int(*number / 60.0);
  if (!minutes) return std::nullopt;
  return std::max<std::int64_t>(0, *minutes);
}

// Keeps the last part of the path and drops one known file ending, whatever its case:
// "parts/Box.GCODE" becomes "Box".
std::optional<std::string> _job_label(const Json& name) {
  if (!truthy(name)) return std::nullopt;
  std::string text = as_text(name);
  const auto slash = text.rfind('/');
  if (slash != std::string::npos) text = text.substr(slash + 1);
  // The lower-case copy serves only for the comparison; the label keeps the spelling of the file
  // name.
  const std::string low = lower(text);
  for (std::string_view ending : {".gcode", ".bgcode", ".gco", ".g"}) {
    if (low.size() >= ending.size() && low.compare(low.size() - ending.size(), ending.size(), ending) == 0) {
      const std::string rest = text.substr(0, text.size() - ending.size());
      // A file called just ".gcode" would leave nothing to show, so it keeps its whole name.
      // Returning at the first match also means that only one ending is removed: "a.g.gcode"
      // becomes "a.g".
      return rest.empty() ? text : rest;
    }
  }
  return text;
}

PrinterStatusData _empty_data() {
  return PrinterStatusData{};
}

// ---------------------------------------------------------------------------
// Klipper (Moonraker)
// ---------------------------------------------------------------------------

namespace {

using printers::StateDetail;

// One row of a translation table: the service's own state word, the common state word for it, and
// a detail for cases where the common word says too little.
struct StateRow {
  std::string_view key;
  std::string_view word;
  StateDetail detail;
};

// "cancelled" and "error" share the word FAILED; only the detail keeps a print stopped by the user
// apart from a real fault.
constexpr StateRow MOONRAKER_STATES[] = {
    {"standby", "IDLE", StateDetail::none},          {"printing", "RUNNING", StateDetail::none},
    {"paused", "PAUSE", StateDetail::none},          {"complete", "FINISH", StateDetail::none},
    {"cancelled", "FAILED", StateDetail::cancelled}, {"error", "FAILED", StateDetail::error},
};

// Keys are in capitals because `_poll_prusalink` converts the printer's word before the lookup,
// and `set_state` compares exactly.
constexpr StateRow PRUSALINK_STATES[] = {
    {"IDLE", "IDLE", StateDetail::none},       {"READY", "IDLE", StateDetail::none},
    {"BUSY", "PREPARE", StateDetail::busy},    {"PRINTING", "RUNNING", StateDetail::none},
    {"PAUSED", "PAUSE", StateDetail::none},    {"ATTENTION", "PAUSE", StateDetail::attention},
    {"FINISHED", "FINISH", StateDetail::none}, {"STOPPED", "FAILED", StateDetail::cancelled},
    {"ERROR", "FAILED", StateDetail::error},
};

// Sets the state word and its detail, with the detail's shown words.
void set_detail(PrinterStatusData& d, StateDetail detail) {
  d.detail = detail;
  // A detail without a label leaves `state_label` as it was, which is unset for the fresh data the
  // adapters pass in.
  if (const auto label = printers::detail_label(detail)) d.state_label = std::string(*label);
}

template <std::size_t N>
void set_state(PrinterStatusData& d, const StateRow (&table)[N], std::string_view key) {
  // A word missing from the table changes nothing: the state stays unset, `is_state` then says no,
  // and the adapters skip the fields that depend on a known state.
  for (const auto& row : table) {
    if (row.key == key) {
      d.gcode_state = std::string(row.word);
      set_detail(d, row.detail);
      return;
    }
  }
}

bool is_state(const PrinterStatusData& d, std::initializer_list<std::string_view> words) {
  // A true result therefore proves that `gcode_state` is set, which lets callers dereference it
  // without another test.
  if (!d.gcode_state) return false;
  for (auto w : words)
    if (*d.gcode_state == w) return true;
  return false;
}

}  // namespace

std::optional<double> _moonraker_estimate(Session& session, const std::string& base, PollEntry& entry,
                                          const std::string& filename) {
  // Looks up the slicer's estimate for a file in seconds, asking the printer only the first time
  // and answering from `entry.estimates` afterwards.
  if (filename.empty()) return std::nullopt;
  auto it = entry.estimates.find(filename);
  if (it == entry.estimates.end()) {
    std::optional<double> value;
    try {
      const Json answer =
          _get_json(session, "moonraker", base, "/server/files/metadata?filename=" + urls::quote(filename, "/"));
      value = rounded_number(member(sub(answer.is_null() ? empty_object() : answer, "result"), "estimated_time"));
    } catch (const PollError&) {
      // The estimate is an extra: without it the remaining time can still be worked out from the
      // progress, so a refused or missing file must not fail the poll.
      value = std::nullopt;
    } catch (const HttpStatus&) {
      value = std::nullopt;
    }
    // "No estimate" is stored too, so a file without metadata does not cost a further request on
    // each poll. The memory lasts as long as the entry.
    it = entry.estimates.emplace(filename, value).first;
  }
  return it->second;
}

PrinterStatusData _poll_moonraker(Session& session, const std::string& base, PollEntry& entry) {
  Json answer;
  try {
    answer = _get_json(session, "moonraker", base,
                       "/printer/objects/query?print_stats&virtual_sdcard&display_status&extruder&heater_bed");
  } catch (const HttpStatus& e) {
    // With these two codes the web service answers but Klipper behind it cannot, so a second
    // request fetches Klipper's own state for the message. Any other code goes on to `_poll_one`.
    if (e.status != 400 && e.status != 503) throw;
    Json info = _get_json(session, "moonraker", base, "/server/info");
    if (info.is_null()) info = Json::object();
    std::string state = text_or_empty(member(sub(info, "result"), "klippy_state"));
    if (state.empty()) state = "nicht bereit";
    throw PollError(std::string(printers::STATE_ERROR),
                    "Klipper meldet: " + state + " - am Drucker bzw. in Mainsail/Fluidd prüfen.", true, false);
  }
  if (!truthy(answer)) answer = Json::object();
  // `status` and the references below point into `answer`, which must not be changed or reassigned
  // from here on.
  const Json& status = sub(sub(answer, "result"), "status");
  const Json& stats = sub(status, "print_stats");

  PrinterStatusData d = _empty_data();
  const Json& state = member(stats, "state");
  // A state that is missing or no text is passed over; temperatures are still reported.
  if (state.is_string()) set_state(d, MOONRAKER_STATES, state.get_ref<const std::string&>());

  const Json& extruder = sub(status, "extruder");
  const Json& bed = sub(status, "heater_bed");
  d.nozzle_temper = rounded_number(member(extruder, "temperature"));
  d.nozzle_target = rounded_number(member(extruder, "target"));
  d.bed_temper = rounded_number(member(bed, "temperature"));
  d.bed_target = rounded_number(member(bed, "target"));

  const std::string filename = text_or_empty(member(stats, "filename"));
  // An idle printer may still name a file, which is not a current job. An unset state is not equal
  // to "IDLE" either, so the name is shown then.
  if (!filename.empty() && d.gcode_state != std::optional<std::string>("IDLE")) d.job_name = _job_label(filename);

  if (is_state(d, {"RUNNING", "PAUSE", "FINISH"})) {
    Json raw = member(sub(status, "display_status"), "progress");
    // The second source is used only when the first has no value at all; a progress of 0 is a
    // valid answer and stays.
    if (raw.is_null()) raw = member(sub(status, "virtual_sdcard"), "progress");
    // Four digits keep the fraction fine enough for whole percent: 0.4567 times 100 is 45.67 and
    // is shown as 46.
    const auto num = rounded_number(raw, 4);
    const double fraction = num && *num != 0.0 ? *num : 0.0;
    d.progress = *d.gcode_state == "FINISH" ? 100 : as_int(fraction * 100).value_or(0);
    const Json& info = sub(stats, "info");
    d.layer_num = whole(member(info, "current_layer"));
    d.total_layer_num = whole(member(info, "total_layer"));
    if (*d.gcode_state == "FINISH") {
      d.remaining_minutes = 0;
    } else {
      const auto dur = rounded_number(member(stats, "print_duration"));
      const double elapsed = dur && *dur != 0.0 ? *dur : 0.0;
      // Asked only for a print that is not finished, and at most one extra request per file name,
      // on the same session as the poll.
      const auto estimate = _moonraker_estimate(session, base, entry, filename);
      if (estimate && *estimate != 0.0) {
        // Estimate minus elapsed time: 3600 s less 900 s leaves 2700 s, shown as 45 minutes. A
        // print that runs longer than estimated stays at 0.
        d.remaining_minutes = _minutes(std::max(0.0, *estimate - elapsed));
      } else if (fraction >= 0.05) {
        // Extrapolates from the progress: 600 s at a fraction of 0.25 suggests 2400 s in all, so
        // 1800 s or 30 minutes remain. Below 5 percent the result would jump too much, and at 0 it
        // would divide by zero, so the time stays unset.
        d.remaining_minutes = _minutes(elapsed / fraction - elapsed);
      }
    }
  }
  return d;
}

// ---------------------------------------------------------------------------
// PrusaLink
// ---------------------------------------------------------------------------

PrinterStatusData _poll_prusalink(Session& session, const std::string& base, PollEntry& entry) {
  Json answer;
  try {
    answer = _get_json(session, "prusalink", base, "/api/v1/status");
  } catch (const HttpStatus& e) {
    // A 404 means this host does not offer the endpoint, so the same session is used to read it
    // through the OctoPrint-style paths, still labelled as PrusaLink. Other codes are real errors.
    if (e.status != 404) throw;
    return _poll_octoprint(session, base, entry, "prusalink");
  }
  if (!truthy(answer)) answer = Json::object();
  const Json& printer = sub(answer, "printer");
  const Json& job = sub(answer, "job");

  PrinterStatusData d = _empty_data();
  // Converted to capitals to match the keys of PRUSALINK_STATES.
  std::string state = text_or_empty(member(printer, "state"));
  for (char& c : state)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  set_state(d, PRUSALINK_STATES, state);
  d.nozzle_temper = rounded_number(member(printer, "temp_nozzle"));
  d.nozzle_target = rounded_number(member(printer, "target_nozzle"));
  d.bed_temper = rounded_number(member(printer, "temp_bed"));
  d.bed_target = rounded_number(member(printer, "target_bed"));
  d.chamber_temper = rounded_number(member(printer, "temp_chamber"));

  const Json& job_id = member(job, "id");
  if (!job_id.is_null()) {
    // The file name comes from a separate request, made only when the job id differs from the
    // remembered one. The id is stored after that request has succeeded, so a failed one is
    // repeated on the next poll.
    if (!entry.job_id || *entry.job_id != job_id) {
      // 204 is allowed because the job can end between the two requests; the name is then simply
      // empty.
      Json job_answer = _get_json(session, "prusalink", base, "/api/v1/job", true);
      if (!truthy(job_answer)) job_answer = Json::object();
      const Json& file = sub(job_answer, "file");
      Json name = member(file, "display_name");
      // `display_name` is preferred; `name` fills in when it is missing or empty.
      if (!truthy(name)) name = member(file, "name");
      entry.job_id = job_id;
      entry.job_name = _job_label(name);
    }
    d.job_name = entry.job_name;
    d.progress = as_int(rounded_number(member(job, "progress"), 0));
    d.remaining_minutes = _minutes(member(job, "time_remaining"));
  }
  // Placed last so that it overrides the job's own numbers, which may be missing or slightly short
  // of the end.
  if (d.gcode_state == std::optional<std::string>("FINISH")) {
    d.progress = 100;
    d.remaining_minutes = 0;
  }
  return d;
}

// ---------------------------------------------------------------------------
// OctoPrint
// ---------------------------------------------------------------------------

namespace {

// (state word, detail) for OctoPrint's state text, or nullopt when it matches no rule.
std::optional<std::pair<std::string, StateDetail>> octoprint_state(std::string_view text,
                                                                   std::optional<double> completion, bool has_file) {
  // Compares beginnings only, because the text can go on after the state word, as in "Printing
  // from SD".
  const auto begins = [&](std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; };
  using Result = std::pair<std::string, StateDetail>;
  if (begins("Printing") || begins("Finishing")) return Result{"RUNNING", StateDetail::none};
  if (begins("Starting")) return Result{"PREPARE", StateDetail::none};
  // The job is not over while it is being cancelled, so it shows as PAUSE with its own detail and
  // not yet as FAILED.
  if (begins("Cancelling")) return Result{"PAUSE", StateDetail::cancelling};
  if (begins("Pausing") || begins("Paused")) return Result{"PAUSE", StateDetail::none};
  if (begins("Error") || begins("Offline after error")) return Result{"FAILED", StateDetail::error};
  // There is no word for "finished": a file still loaded at 100 percent means FINISH, otherwise
  // the printer is idle. The caller passes the completion rounded to whole percent, so 99.6
  // already counts as 100.
  if (begins("Operational") || begins("Ready"))
    return Result{has_file && completion && *completion >= 100 ? "FINISH" : "IDLE", StateDetail::none};
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::optional<std::string>>> _octoprint_state(std::string_view text,
                                                                                   std::optional<double> completion,
                                                                                   bool has_file) {
  // The same rules with the detail replaced by its shown label, or by nothing when the detail has
  // none.
  const auto state = octoprint_state(text, completion, has_file);
  if (!state) return std::nullopt;
  const auto label = printers::detail_label(state->second);
  return std::pair<std::string, std::optional<std::string>>{state->first,
                                                            label ? std::optional<std::string>(*label) : std::nullopt};
}

PrinterStatusData _poll_octoprint(Session& session, const std::string& base, PollEntry&, std::string_view kind) {
  // The job comes before the temperatures because its state text decides whether there is a
  // printer to ask at all. `kind` only affects labels and messages, as PrusaLink hosts can arrive
  // here too.
  Json job_answer = _get_json(session, kind, base, "/api/job");
  if (!truthy(job_answer)) job_answer = Json::object();
  const std::string state_text = text_or_empty(member(job_answer, "state"));
  const Json& progress = sub(job_answer, "progress");
  const auto completion = rounded_number(member(progress, "completion"), 0);
  const Json& file = sub(sub(job_answer, "job"), "file");
  std::string name = text_or_empty(member(file, "display"));
  if (name.empty()) name = text_or_empty(member(file, "name"));

  const auto state = octoprint_state(state_text, completion, !name.empty());
  // A text such as "Offline" or an empty one matches no rule: the server runs but has no printer
  // attached. Past this point `state` is known to be set.
  if (!state)
    throw PollError(std::string(printers::STATE_DISCONNECTED),
                    std::string(kind_label(kind)) + " läuft, der Drucker ist dort aber nicht verbunden (" +
                        (state_text.empty() ? std::string("Offline") : state_text) + ").",
                    true, false);
  PrinterStatusData d = _empty_data();
  d.gcode_state = state->first;
  set_detail(d, state->second);
  if (state->first != "IDLE" && !name.empty()) d.job_name = _job_label(name);
  if (is_state(d, {"RUNNING", "PAUSE", "FINISH"})) {
    // An unknown completion leaves the progress unset instead of showing 0.
    d.progress = as_int(completion);
    d.remaining_minutes =
        state->first == "FINISH" ? std::optional<std::int64_t>(0) : _minutes(member(progress, "printTimeLeft"));
  }

  Json printer;
  try {
    printer = _get_json(session, kind, base, "/api/printer?exclude=sd,state");
  } catch (const HttpStatus& e) {
    // 409 says that the printer cannot give temperatures right now; the job data already read
    // stays valid, so the poll goes on with those fields empty.
    if (e.status != 409) throw;
    printer = Json::object();
  }
  if (!truthy(printer)) printer = Json::object();
  const Json& temperature = sub(printer, "temperature");
  // Only the first tool is read, so a printer with several nozzles shows the temperature of
  // `tool0`.
  const Json& tool = sub(temperature, "tool0");
  const Json& bed = sub(temperature, "bed");
  d.nozzle_temper = rounded_number(member(tool, "actual"));
  d.nozzle_target = rounded_number(member(tool, "target"));
  d.bed_temper = rounded_number(member(bed, "actual"));
  d.bed_target = rounded_number(member(bed, "target"));
  d.chamber_temper = rounded_number(member(sub(temperature, "chamber"), "actual"));
  return d;
}

// ---------------------------------------------------------------------------
// Poller
// ---------------------------------------------------------------------------

namespace {

// Guards the map and the result fields of the entries (state, error, data, times, `busy`).
// Session, estimates and remembered job are not covered; they belong to the worker that polls the
// entry while `busy` is set.
std::mutex _lock;
// Shared ownership lets a running poll finish on its entry even after the printer was deleted or
// its address changed and the map has let go of it.
std::map<std::int64_t, std::shared_ptr<PollEntry>> _entries;

// Separate from `_lock`, and held while the replacement clock runs, so that clock must not call
// `set_clock` itself.
std::mutex clock_lock;
ClockFn clock_fn;

double now_seconds() {
  {
    std::lock_guard<std::mutex> guard(clock_lock);
    if (clock_fn) return clock_fn();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using Adapter = PrinterStatusData (*)(Session&, const std::string&, PollEntry&);
// Fixes the kind so that the function fits the common Adapter signature.
PrinterStatusData octoprint_adapter(Session& s, const std::string& base, PollEntry& e) {
  return _poll_octoprint(s, base, e, "octoprint");
}
Adapter adapter_for(std::string_view kind) {
  if (kind == "moonraker") return &_poll_moonraker;
  if (kind == "prusalink") return &_poll_prusalink;
  if (kind == "octoprint") return &octoprint_adapter;
  return nullptr;
}

// A FIFO pool of named worker threads that live as long as the process.
class Pool {
 public:
  explicit Pool(int size) {
    for (int i = 0; i < size; ++i) {
      std::thread([this, i] {
        const std::string name = "norvelka-drucker-" + std::to_string(i + 1);
        // Linux allows 15 characters for a thread name and rejects a longer one, hence the cut.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run();
      }).detach();
    }
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push_back(std::move(job));
    }
    // Wakes one worker after the mutex is free, so that it does not run straight into the held
    // lock.
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      // Declared inside the loop so that a finished job, and the entry it holds, is released
      // before the worker waits again.
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        // The condition is tested again after each wake-up, as a condition variable may wake
        // without reason or after another worker took the job.
        ready_.wait(guard, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the mutex, so slow printers do not block `submit` or the other workers. An
      // exception leaving a thread would end the whole process, so it stops here.
      try {
        job();
      } catch (...) {
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void set_clock(ClockFn clock) {
  std::lock_guard<std::mutex> guard(clock_lock);
  clock_fn = std::move(clock);
}

// The session is built with the kind and key of this target; a changed setting therefore needs a
// new entry, not a changed `target`.
std::shared_ptr<PollEntry> _new_entry(const PollSpec& target) {
  auto entry = std::make_shared<PollEntry>();
  entry->target = target;
  entry->session = _session(target.kind, target.key);
  return entry;
}

std::vector<std::pair<std::int64_t, PollSpec>> _printer_rows(sql::Connection& db) {
  // One "?" per supported kind, joined with commas; the values travel as parameters in the same
  // order.
  std::string placeholders;
  sql::Params params;
  for (const auto& kind : KINDS) {
    if (!placeholders.empty()) placeholders += ",";
    placeholders += "?";
    params.add(std::string(kind.first));
  }
  std::vector<std::pair<std::int64_t, PollSpec>> rows;
  for (const auto& row : db.query("SELECT id, kind, lan_ip, COALESCE(lan_access_code, '') AS code FROM printers "
                                  "WHERE kind IN (" +
                                      placeholders + ") AND COALESCE(lan_ip, '') != '' ORDER BY sort_order, id",
                                  params)) {
    // The address column becomes the base URL that the request paths are appended to, and the
    // access code becomes the session's key, empty when none is stored.
    rows.emplace_back(row["id"].as_int(),
                      PollSpec{row["kind"].as_text(), row["lan_ip"].as_text(), row["code"].as_text()});
  }
  return rows;
}

bool is_configured(sql::Connection& db) {
  return !_printer_rows(db).empty();
}

void _schedule(const std::vector<std::pair<std::int64_t, PollSpec>>& rows,
               const std::function<void(std::function<void()>)>& submit) {
  // Read before taking `_lock`, so a replaced clock never runs under it.
  const double now = now_seconds();
  std::vector<std::pair<std::int64_t, std::shared_ptr<PollEntry>>> due;
  std::vector<std::shared_ptr<PollEntry>> dropped;  // released after the lock
  {
    std::lock_guard<std::mutex> guard(_lock);
    for (auto it = _entries.begin(); it != _entries.end();) {
      bool wanted = false;
      // An entry without a matching row belongs to a printer that was deleted, lost its address or
      // changed to another kind of printer.
      for (const auto& row : rows) wanted = wanted || row.first == it->first;
      if (!wanted) {
        dropped.push_back(it->second);
        it = _entries.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [id, target] : rows) {
      auto& slot = _entries[id];
      // A new address, kind or key starts over with a fresh entry, so that no status, estimate or
      // job name of the former target is shown for the new one.
      if (!slot || !(slot->target == target)) {
        if (slot) dropped.push_back(slot);
        slot = _new_entry(target);
      }
      if (!slot->busy && now >= slot->next_at) {
        // Set under the lock before the job is handed over, so the next tick cannot submit the
        // same entry again while it is queued or running. `_poll_one` clears it.
        slot->busy = true;
        due.emplace_back(id, slot);
      }
    }
  }
  // Happens after the lock is released: `submit` may run the job at once, and `_poll_one` takes
  // the same non-recursive mutex. The captured pointer keeps the entry alive until then.
  for (auto& [id, entry] : due) submit([id = id, entry = entry] { _poll_one(id, entry); });
}

void _poll_one(std::int64_t, const std::shared_ptr<PollEntry>& entry) {
  // Read without the lock; an entry's target is not changed once `_schedule` can see it, only the
  // whole entry is replaced.
  const PollSpec& target = entry->target;
  const KindInfo* info = kind_info(target.kind);
  const int poll_seconds = info ? info->poll_seconds : 5;
  const std::string label = long_label(target.kind);
  // Taken before the request, so the pause counts from the start of the poll: with 5 seconds
  // between polls and an answer after 2, the next is due 3 seconds later.
  const double now = now_seconds();

  std::optional<PrinterStatusData> result;
  std::optional<PollError> err;
  try {
    const Adapter adapter = adapter_for(target.kind);
    if (!adapter) throw std::runtime_error("unbekannter Druckertyp");
    result = adapter(*entry->session, target.base, *entry);
  } catch (const PollError& e) {
    err = e;
  } catch (const HttpStatus& e) {
    if (e.status == 404)
      err.emplace(std::string(printers::STATE_ERROR), _wrong_kind_message(target.kind, target.base));
    else
      err.emplace(std::string(printers::STATE_ERROR),
                  label + " meldet einen Fehler (HTTP " + std::to_string(e.status) + ").");
  } catch (const std::exception& e) {
    // Catches what has no finished text, such as a JSON field of the wrong type from `sub` or an
    // unusual curl error.
    err.emplace(std::string(printers::STATE_ERROR), "Unerwartete Antwort von " + label + ": " + e.what());
  }

  // The slow part is over; all result fields change under one lock, so `get_status` never sees a
  // new state with an old error.
  std::lock_guard<std::mutex> guard(_lock);
  if (result) {
    entry->state = std::string(printers::STATE_CONNECTED);
    entry->error.reset();
    entry->data = std::move(result);
    entry->last_ok_at = now;
    entry->fails = 0;
    entry->next_at = now + poll_seconds;
  } else {
    const int fails = entry->fails + 1;
    // Failures 1 and 2 pick the first and second waiting time, and the third and later ones the
    // third. An error without backoff keeps the normal rhythm.
    const int wait = err->backoff ? BACKOFF_SECONDS[static_cast<std::size_t>(std::min(fails, 3) - 1)] : poll_seconds;
    entry->state = err->state;
    entry->error = std::string(err->what());
    entry->fails = fails;
    entry->next_at = now + wait;
    // The last good data outlives a short dropout. It goes when the error demands it, when there
    // never was a good answer, or when that answer is older than STALE_AFTER_SECONDS.
    if (err->clear_data || !entry->last_ok_at || now - *entry->last_ok_at > STALE_AFTER_SECONDS) entry->data.reset();
  }
  // Last step under the same lock: from now on `_schedule` may hand out the entry again.
  entry->busy = false;
}

std::shared_ptr<PollEntry> _entry(std::int64_t printer_id) {
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _entries.find(printer_id);
  return it == _entries.end() ? nullptr : it->second;
}

void _clear_entries() {
  // Declared before the guard and so destroyed after it: the sessions close their connections once
  // the lock is free. Polls still running hold their own pointer.
  std::map<std::int64_t, std::shared_ptr<PollEntry>> old;
  std::lock_guard<std::mutex> guard(_lock);
  old.swap(_entries);
}

// Returns copies made under the lock, so the caller can use them while the next poll writes. A
// printer without an entry yet is reported as connecting.
printers::HttpPrinterStatus get_status(std::int64_t printer_id) {
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _entries.find(printer_id);
  if (it == _entries.end())
    return printers::HttpPrinterStatus{std::string(printers::STATE_CONNECTING), std::nullopt, std::nullopt,
                                       std::nullopt};
  const PollEntry& e = *it->second;
  std::optional<PrinterStatusData> data;
  if (e.data) {
    const PrinterStatusData& v = *e.data;
    // Data without a single filled field is handed out as no data. Only the fields listed here
    // count, so a new status field has to be added to this test.
    const bool empty = !v.gcode_state && !v.state_label && !v.progress && !v.remaining_minutes && !v.job_name &&
                       !v.layer_num && !v.total_layer_num && !v.nozzle_temper && !v.nozzle_target && !v.bed_temper &&
                       !v.bed_target && !v.chamber_temper;
    if (!empty) data = v;
  }
  return printers::HttpPrinterStatus{e.state, e.error, e.last_ok_at, data};
}

void start(web::Application& app, bool uses_reloader) {
  // With a reloader two processes run this code; only the child marked by the environment variable
  // polls, or each printer would be asked twice.
  if (uses_reloader) {
    const char* child = std::getenv(instance_lock::RELOADER_CHILD_ENV);
    if (!child || std::string_view(child) != "true") return;
  }
  // The detached thread keeps a reference to `app`, which must therefore exist as long as the
  // thread runs.
  std::thread([&app] {
    pthread_setname_np(pthread_self(), "norvelka-drucke");
    // Never destroyed: its threads wait on its condition variable until the
    // process ends, and destroying it at exit would wait for them forever.
    static Pool& pool = *new Pool(4);
    std::vector<std::pair<std::int64_t, PollSpec>> rows;
    double rows_at = 0.0;
    for (;;) {
      try {
        // The rows are read again after 3 seconds, while due printers are looked for about once a
        // second. Starting `rows_at` at 0 makes the first tick read at once.
        if (now_seconds() - rows_at >= 3) {
          // The database connection is fetched within an application context; the context ends
          // with this block, before any scheduling.
          web::AppContext context(app);
          rows = _printer_rows(db::get_db());
          // Set only after a successful read, so a failed one is repeated on the next tick while
          // the old rows are kept.
          rows_at = now_seconds();
        }
        _schedule(rows, [](std::function<void()> job) { pool.submit(std::move(job)); });
      } catch (...) {
        // A failed tick changes nothing; the next one tries again.
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

// ---------------------------------------------------------------------------
// Address check and connection test
// ---------------------------------------------------------------------------

std::pair<std::optional<std::string>, std::optional<std::string>> validate_input(
    std::string_view kind, const std::optional<std::string>& raw_url) {
  using Result = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The result holds either the cleaned address or a message, never both.
  const auto fail = [](const char* message) { return Result{std::nullopt, std::string(message)}; };
  if (kind_label(kind).empty()) return fail("Bitte den Druckertyp auswählen.");
  std::string text = raw_url.value_or("");
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.erase(text.begin());
  while (!text.empty() && is_space(text.back())) text.pop_back();
  if (text.empty()) return fail("Bitte die Adresse des Druckers angeben, z. B. 192.168.178.40.");
  // A bare name or IP address gets a scheme before splitting, since `_split_url` finds a host only
  // after "//".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const UrlParts parts = _split_url(text);
  if (parts.scheme != "http" && parts.scheme != "https")
    return fail("Die Adresse muss mit http:// oder https:// beginnen (oder einfach nur die IP-Adresse).");
  if (parts.has_userinfo || parts.has_query || parts.has_fragment)
    return fail("Bitte nur die Adresse angeben - ohne Benutzername, „?“ oder „#“.");
  const std::string& host = parts.host;
  const char* port_message = "Der Port ist ungültig (1–65535), z. B. 192.168.178.40:7125.";
  std::optional<long> port;
  if (!parts.port.empty()) {
    // At most ten digits keep `stol` from overflowing a 64-bit long; the real upper limit is
    // tested after the conversion.
    bool digits = parts.port.size() <= 10;
    for (char c : parts.port) digits = digits && c >= '0' && c <= '9';
    if (!digits) return fail(port_message);
    const long value = std::stol(parts.port);
    if (value > 65535) return fail(port_message);
    port = value;
  }
  // Static, because compiling a regular expression is costly and the patterns do not change.
  static const std::regex ip_re{std::string(bambu_client::IP_RE)};
  static const std::regex host_re{std::string(bambu_client::HOST_RE)};
  std::smatch m;
  if (std::regex_match(host, m, ip_re)) {
    // The pattern supplies the four number groups and this loop checks their size: a group of 300
    // is refused here.
    for (int i = 1; i <= 4; ++i)
      if (std::stoi(m[i].str()) > 255)
        return fail("Die IP-Adresse ist ungültig (jede Zahl höchstens 255), z. B. 192.168.178.40.");
  } else if (!std::regex_match(host, host_re)) {
    return fail("Bitte die IP-Adresse oder den Namen des Druckers angeben, z. B. 192.168.178.40.");
  }
  // Port 0 is tested after the host, so a wrong host is reported first when both are wrong.
  if (port && *port == 0) return fail(port_message);
  // Request paths begin with "/", so a trailing one here would produce "//api/job".
  std::string path = parts.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return Result{parts.scheme + "://" + host + (port ? ":" + std::to_string(*port) : std::string()) + path,
                std::nullopt};
}

std::pair<bool, std::string> _test_once(std::string_view kind, const std::string& url, std::string_view key) {
  // Uses a session of its own, so a test never touches the one a background poll may be using.
  const auto session = _session(kind, key);
  try {
    if (kind == "moonraker") {
      Json answer = _get_json(*session, kind, url, "/server/info");
      if (answer.is_null()) answer = Json::object();
      const Json& info = sub(answer, "result");
      // Without this field the answer is not Moonraker's. The test also makes the direct
      // `info["klippy_state"]` below valid, as reading a missing key of a constant object is not
      // allowed.
      if (!info.contains("klippy_state")) return {false, _wrong_kind_message(kind, url)};
      const std::string version = text_or_empty(member(info, "moonraker_version"));
      std::string message = "Verbunden mit Klipper";
      if (!version.empty()) message += " (Moonraker " + version + ")";
      message += ".";
      const Json& state = info["klippy_state"];
      // Still a success: address and kind are right even if Klipper is not ready, so its state is
      // only added to the message.
      if (!(state.is_string() && state.get<std::string>() == "ready"))
        message += " Klipper meldet gerade: " + as_text(state) + ".";
      return {true, message};
    }
    // Both remaining kinds answer here; one filled field of the three is enough to recognise them.
    Json version = _get_json(*session, kind, url, "/api/version");
    if (version.is_null()) version = Json::object();
    if (!version.is_object() ||
        (text_or_empty(member(version, "server")).empty() && text_or_empty(member(version, "api")).empty() &&
         text_or_empty(member(version, "text")).empty()))
      return {false, _wrong_kind_message(kind, url)};
    if (kind == "prusalink") {
      std::string name = text_or_empty(member(version, "hostname"));
      if (name.empty()) name = text_or_empty(member(version, "text"));
      if (name.empty()) name = "PrusaLink";
      return {true, "Verbunden mit PrusaLink (" + name + ")."};
    }
    Json connection = _get_json(*session, kind, url, "/api/connection");
    if (connection.is_null()) connection = Json::object();
    const std::string state = text_or_empty(member(sub(connection, "current"), "state"));
    std::string label = text_or_empty(member(version, "text"));
    if (label.empty()) {
      // If the server gives no version either, the space behind the name is left over and is
      // trimmed below.
      label = "OctoPrint " + text_or_empty(member(version, "server"));
      while (!label.empty() && label.back() == ' ') label.pop_back();
    }
    std::string message = "Verbunden mit " + label + ".";
    // `rfind` with position 0 tests the beginning of the text only. The server was reached, so the
    // test succeeds and merely adds a note about the missing printer.
    if (state.empty() || state.rfind("Closed", 0) == 0 || state.rfind("Offline", 0) == 0)
      message += " Der Drucker ist in OctoPrint aber nicht verbunden (" + (state.empty() ? "Offline" : state) + ").";
    return {true, message};
  } catch (const PollError& e) {
    // These texts are already written for the user and are passed on unchanged.
    return {false, e.what()};
  } catch (const HttpStatus& e) {
    if (e.status == 404) return {false, _wrong_kind_message(kind, url)};
    return {false, long_label(kind) + " meldet einen Fehler (HTTP " + std::to_string(e.status) + ")."};
  }
}

TestResult test_http(std::string_view kind, const std::string& url, std::string_view key) {
  const auto first = _test_once(kind, url, key);
  const UrlParts parts = _split_url(url);
  // A second try makes sense only for a failed Moonraker test without a given port; a port the
  // user typed is never replaced.
  if (first.first || kind != "moonraker" || !parts.port.empty()) return {first.first, first.second, url};
  const std::string fallback =
      parts.scheme + "://" + parts.host + ":" + std::to_string(MOONRAKER_FALLBACK_PORT) + parts.path;
  const auto second = _test_once(kind, fallback, key);
  // The address that worked is returned, port included, so the caller can go on with it. If both
  // tries fail, the first message and the address as entered are reported.
  if (second.first) return {true, second.second, fallback};
  return {false, first.second, url};
}

}  // namespace app::printer_http
