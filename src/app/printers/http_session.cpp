// The HTTP printers' common ground: the kinds' table, the base address
// split, one printer's session on the program's HTTP client and the JSON
// request every adapter asks through.

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "app/address_check.h"
#include "app/printers/http_values.h"
#include "app/printers/peer_access.h"
#include "app/printers/printer_http.h"
#include "support/http_client.h"

namespace app::printers::http {
using detail::_host;

// Matches the kind exactly, case included; an unknown kind gives an empty view instead of an
// error.
std::string_view kind_label(std::string_view kind) {
  for (const auto& [key, label] : KINDS)
    if (key == kind) return label;
  return {};
}

// The pointer leads into the static table, so callers must not free it. An unknown kind gives
// nullptr, which long_label() and Session::get() test before they read a field.
const KindInfo* kind_info(std::string_view kind) {
  for (const auto& info : KIND_INFO)
    if (info.key == kind) return &info;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Address splitting
// ---------------------------------------------------------------------------

UrlParts _split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  // Scheme: letters first, then letters, digits, "+-."; followed by ":".
  const auto colon = rest.find(':');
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
  // A host part exists only after "//"; it ends at the first "/", "?" or "#", or runs to the end
  // of the text when none follows.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    netloc = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment must come off before the query: in "/a#b?c" the question mark belongs to the
  // fragment.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    // The has_ flags record that the separator was there, so "/a?" with an empty query can be told
    // from "/a".
    parts.has_fragment = true;
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.has_query = true;
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);

  // Splits at the last "@", so a user part that itself holds an "@" stays whole. It must go before
  // the port search below, since it may contain a colon.
  const auto at = netloc.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    parts.userinfo = std::string(netloc.substr(0, at));
    netloc.remove_prefix(at + 1);
  }
  // One bracket without the other is refused. The bracket branch below relies on this: once the
  // text starts with "[", a "]" is certain to be found.
  if ((netloc.find('[') == std::string_view::npos) != (netloc.find(']') == std::string_view::npos))
    throw std::invalid_argument("Invalid IPv6 URL");
  std::string_view host = netloc;
  // An IPv6 address has colons of its own, so the port is looked for only behind the "]":
  // "[fe80::1]:80" gives host "fe80::1" and port "80".
  if (!netloc.empty() && netloc.front() == '[') {
    const auto close = netloc.find(']');
    host = netloc.substr(1, close - 1);
    std::string_view after = netloc.substr(close + 1);
    if (!after.empty() && after.front() == ':') parts.port = std::string(after.substr(1));
  } else {
    const auto last = netloc.rfind(':');
    if (last != std::string_view::npos) {
      host = netloc.substr(0, last);
      // The port stays text and is not checked here for digits or range; "host:" gives an empty
      // port, which _host() treats like none.
      parts.port = std::string(netloc.substr(last + 1));
    }
  }
  parts.host = lower(std::string(host));
  return parts;
}

namespace detail {
std::string _host(const std::string& base) {
  const UrlParts parts = _split_url(base);
  return parts.port.empty() ? parts.host : parts.host + ":" + parts.port;
}
}  // namespace detail

std::string _wrong_kind_message(std::string_view kind, std::string_view base) {
  return "Unter " + std::string(base) + " antwortet kein " + long_label(kind) + " - Druckertyp oder Port prüfen.";
}

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

struct Session::Impl {
  // Lives as long as the session, so successive get() calls go through the same client object.
  support::http::Session http;
  // Decides how get() logs in; the `kind` passed to get() serves the wording of errors instead.
  std::string kind;
  std::string key;
};

Session::Session(std::string kind, std::string key) : impl_(std::make_unique<Impl>()) {
  impl_->kind = std::move(kind);
  impl_->key = std::move(key);
}

Session::~Session() = default;

// Makes one GET request and turns transport failures into exceptions. An HTTP error status is no
// failure at this level: it comes back in the Answer, and _get_json() judges it.
Session::Answer Session::get(const std::string& kind, const std::string& base, const std::string& url) {
  support::http::Request request;
  request.url = url;
  request.headers = {"Accept: application/json"};
  if (!impl_->key.empty()) request.headers.push_back("X-Api-Key: " + impl_->key);
  // This kind gets digest credentials in addition to the header above, with the same key as
  // password. An empty key sends neither.
  if (!impl_->key.empty() && impl_->kind == "prusalink") {
    request.digest_user = "maker";
    request.digest_password = impl_->key;
  }
  request.verify_tls = false;
  request.connect_timeout = std::chrono::seconds(CONNECT_TIMEOUT_SECONDS);
  // Less than one byte within the read time-out ends the request.
  request.stall_timeout = std::chrono::seconds(READ_TIMEOUT_SECONDS);
  request.total_timeout = std::chrono::seconds(TOTAL_TIMEOUT_SECONDS);
  request.max_body_bytes = MAX_ANSWER_BYTES;
  // The client asks this for an address it is about to use, so the rule applies to what the name
  // resolved to, not to the text of the URL. Loopback passes only while loopback_allowed() says
  // so.
  request.allow_address = [](const sockaddr& address) {
    return address_check::is_allowed(&address, address_check::Policy::HomeNetwork, printers::loopback_allowed());
  };
  support::http::Response r = impl_->http.perform(request);
  using support::http::Failure;
  // Tested before the failure code, so the message can name the refused address instead of giving
  // a general connection error.
  if (r.refused_address) {
    std::string shown = address_check::numeric_text(reinterpret_cast<const sockaddr*>(&*r.refused_address));
    if (shown.empty()) shown = "die Adresse";
    throw PollError(std::string(printers::STATE_ERROR),
                    "Verbindung zu " + _host(base) + " nicht möglich: " + shown + " ist keine Adresse im Heimnetz.");
  }
  switch (r.failure) {
    case Failure::none:
      break;
    // `info` is null for an unknown kind, hence the neutral wording as a fallback. The limit is
    // shown in whole megabytes by integer division.
    case Failure::too_large: {
      const KindInfo* info = kind_info(kind);
      throw PollError(std::string(printers::STATE_ERROR),
                      "Die Antwort von " + _host(base) + " ist zu groß (mehr als " +
                          std::to_string(MAX_ANSWER_BYTES / (1024 * 1024)) +
                          " MB) und wurde abgebrochen - antwortet dort " + "wirklich " +
                          std::string(info ? info->long_label : "ein Drucker") + "? Adresse und Port prüfen.");
    }
    case Failure::tls:
      throw PollError(std::string(printers::STATE_ERROR),
                      "HTTPS-Verbindung fehlgeschlagen - die Adresse mit http:// versuchen.");
    case Failure::timed_out:
      throw PollError(std::string(printers::STATE_DISCONNECTED),
                      "Keine Antwort von " + _host(base) + " - Drucker an und im selben Netzwerk? Adresse prüfen.");
    case Failure::unresolved:
      throw PollError(std::string(printers::STATE_ERROR),
                      "Der Name " + _split_url(base).host + " wurde nicht gefunden - besser die IP-Adresse verwenden.");
    // A refused connection means that a host answered but nothing listens on the port, so the
    // message points to the port. Other causes get the general advice below.
    case Failure::no_connection: {
      if (r.os_errno == ECONNREFUSED) {
        const KindInfo* info = kind_info(kind);
        throw PollError(std::string(printers::STATE_DISCONNECTED), _host(base) +
                                                                       " hat die Verbindung abgelehnt - Port prüfen (" +
                                                                       std::string(info ? info->port_hint : "") + ").");
      }
      throw PollError(std::string(printers::STATE_DISCONNECTED),
                      "Keine Verbindung zu " + _host(base) + " - Drucker an und im selben Netzwerk? Adresse prüfen.");
    }
    // Failures without a wording of their own leave as std::runtime_error with the client's text,
    // not as a PollError carrying a printer state.
    default:
      throw std::runtime_error(support::http::code_text(r.curl_code));
  }
  Answer answer;
  answer.status = r.status;
  // The location field may be missing; `location` then stays empty and _get_json() writes "eine
  // andere Adresse" instead.
  if (const std::string* location = r.head.field("location")) answer.location = *location;
  answer.body = std::move(r.body);
  return answer;
}

std::unique_ptr<Session> _session(std::string_view kind, std::string_view key) {
  return std::make_unique<Session>(std::string(kind), std::string(key));
}

// Judges the status from special to general before it parses the body: 204, then 401 and 403, then
// the other errors, then redirects. The path is appended to `base` as it is, so the base must not
// end in a slash when the path starts with one.
Json _get_json(Session& session, std::string_view kind, const std::string& base, const std::string& path,
               bool allow_204) {
  const std::string kind_text(kind);
  const Session::Answer answer = session.get(kind_text, base, base + path);
  const long status = answer.status;
  // Gives a null value, which the caller must handle before reading members, because sub() and
  // member() throw on anything but an object. Without `allow_204` such an answer goes on to the
  // parser.
  if (allow_204 && status == 204) return Json();
  if (status == 401 || status == 403) {
    const bool prusa = kind == "prusalink";
    throw PollError(std::string(printers::STATE_ERROR),
                    std::string("Zugriff verweigert - ") + (prusa ? "Passwort bzw. API-Key" : "API-Key") + " prüfen" +
                        (prusa ? " (Druckerdisplay → Einstellungen → Netzwerk → PrusaLink)" : "") + ".");
  }
  // Thrown as its own type so that an adapter can react to the number; _poll_moonraker() does so
  // for 400 and 503. 401 and 403 never get this far.
  if (status >= 400) throw HttpStatus(static_cast<int>(status));
  // A redirect that arrives here is not followed; the user is told the target and asked to enter
  // it.
  if (status >= 300)
    throw PollError(std::string(printers::STATE_ERROR),
                    _host(base) + " leitet auf " +
                        (answer.location.empty() ? std::string("eine andere Adresse") : answer.location) +
                        " weiter - bitte diese Adresse eintragen.");
  // A body that is not JSON is taken as a sign that something other than the expected printer
  // answers at this address.
  try {
    return support::json::parse(answer.body);
  } catch (const support::json::ParseError&) {
    throw PollError(std::string(printers::STATE_ERROR), _wrong_kind_message(kind, base));
  }
}

}  // namespace app::printers::http
