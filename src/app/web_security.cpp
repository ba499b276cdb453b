#include "app/web_security.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "app/errors.h"
#include "app/core/urls.h"
#include "support/text.h"
#include "web/context.h"
#include "web/request.h"

namespace app::web_security {
using detail::_hostname;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<in_addr> ipv4_literal(const std::string& name) {
  in_addr addr{};
  if (inet_pton(AF_INET, name.c_str(), &addr) == 1) return addr;
  return std::nullopt;
}

// An IPv6 literal, optionally with a zone after "%" (not empty, no second "%").
std::optional<in6_addr> ipv6_literal(const std::string& name) {
  std::string address = name;
  if (const auto percent = name.find('%'); percent != std::string::npos) {
    const std::string zone = name.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) return std::nullopt;
    address = name.substr(0, percent);
  }
  in6_addr addr{};
  if (inet_pton(AF_INET6, address.c_str(), &addr) == 1) return addr;
  return std::nullopt;
}

std::string text_of(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}
std::string text_of(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a, buf, sizeof buf) ? buf : "";
}

bool listed(const MachineIdentity& machine, const std::string& address) {
  return std::find(machine.addresses.begin(), machine.addresses.end(), address) != machine.addresses.end();
}

bool local_ipv4(const in_addr& a, const MachineIdentity& machine) {
  const auto first_octet = static_cast<unsigned char>(ntohl(a.s_addr) >> 24);
  return first_octet == 127 || listed(machine, text_of(a));
}

bool local_ipv6(const in6_addr& a, const MachineIdentity& machine) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return local_ipv4(v4, machine);
  }
  return listed(machine, text_of(a));
}

}  // namespace

namespace detail {
std::string _hostname(std::optional<std::string_view> host) {
  const std::string value = host ? std::string(*host) : std::string();
  try {
    return urls::netloc_hostname(urls::urlsplit("//" + value).netloc);
  } catch (const std::invalid_argument&) {
    return {};
  }
}
}  // namespace detail

MachineIdentity this_machine() {
  MachineIdentity machine;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) machine.hostname = name;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr) continue;
      if (it->ifa_addr->sa_family == AF_INET)
        machine.addresses.push_back(text_of(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr));
      else if (it->ifa_addr->sa_family == AF_INET6)
        machine.addresses.push_back(text_of(reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr));
    }
    freeifaddrs(list);
  }
  return machine;
}

bool host_allowed(std::optional<std::string_view> host, const MachineIdentity& machine) {
  const std::string name = _hostname(host);
  if (name.empty()) return false;
  if (name == "localhost" || ends_with(name, ".localhost")) return true;
  if (const auto v4 = ipv4_literal(name)) return local_ipv4(*v4, machine);
  if (const auto v6 = ipv6_literal(name)) return local_ipv6(*v6, machine);
  const std::string own = support::text::lower(machine.hostname);
  if (own.empty()) return false;
  return name == own || name == own + "." || name == own + ".local" || name == own + ".local.";
}

// The two names by which this PC's own browser reaches the program, with
// or without a port: the field of almost every request, read without
// taking it apart.
bool plain_loopback_host(std::string_view host) {
  for (std::string_view own : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (host.substr(0, own.size()) != own) continue;
    const std::string_view port = host.substr(own.size());
    if (port.empty()) return true;
    if (port.size() < 2 || port.size() > 6 || port[0] != ':') return false;
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool host_allowed(std::optional<std::string_view> host) {
  if (host && plain_loopback_host(*host)) return true;
  // Names and loopback need no system call; only other literals and names do.
  const std::string name = _hostname(host);
  if (name == "localhost" || ends_with(name, ".localhost")) return true;
  if (const auto v4 = ipv4_literal(name); v4 && (ntohl(v4->s_addr) >> 24) == 127) return true;
  return host_allowed(host, this_machine());
}

bool same_origin_of(std::optional<std::string_view> sec_fetch_site, std::optional<std::string_view> origin,
                    std::optional<std::string_view> referer, std::string_view request_host) {
  if (sec_fetch_site && !sec_fetch_site->empty()) return *sec_fetch_site == "same-origin";
  std::string_view source;
  if (origin && !origin->empty())
    source = *origin;
  else if (referer && !referer->empty())
    source = *referer;
  if (source.empty() || source == "null") return false;
  // The whole origin counts: this server serves plain HTTP only, so a page
  // of another scheme (https, file, javascript) or a source without one is
  // no page of ours, whatever authority it names.
  const urls::SplitUrl parts = urls::urlsplit(source);
  if (parts.scheme != "http") return false;
  return support::text::lower(parts.netloc) == support::text::lower(request_host);
}

bool same_origin() {
  const web::Request& req = web::request();
  const auto sfs = req.headers.get("Sec-Fetch-Site");
  const auto origin = req.headers.get("Origin");
  const auto referer = req.headers.get("Referer");
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  return same_origin_of(view(sfs), view(origin), view(referer), req.host());
}

bool own_navigation() {
  const auto sfs = web::request().headers.get("Sec-Fetch-Site");
  if (sfs && !sfs->empty()) return *sfs == "same-origin" || *sfs == "none";
  try {
    return same_origin();
  } catch (const std::invalid_argument&) {
    return false;
  }
}

namespace {
// The refusal page (error page with status 403, no back target).
web::Response _refuse(const std::string& title, const std::string& text) {
  return render_error_page(403, title, text, std::nullopt);
}
}  // namespace

namespace {

// Whether a request's head may be answered at all: addressed to this
// machine, and for a method that changes something, sent by a page of ours.
enum class HeadVerdict { allowed, foreign_host, foreign_origin };

HeadVerdict judge_head(const web::Request& req) {
  const auto host_header = req.headers.get("Host");
  // Without a Host header the request is taken as addressed to the address
  // it arrived on.
  const std::string host = host_header ? *host_header : req.host();
  if (!host_allowed(host)) return HeadVerdict::foreign_host;
  const bool safe = std::find(SAFE_METHODS.begin(), SAFE_METHODS.end(), req.method) != SAFE_METHODS.end();
  if (safe) return HeadVerdict::allowed;
  const auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  const auto sfs = req.headers.get("Sec-Fetch-Site");
  const auto origin = req.headers.get("Origin");
  const auto referer = req.headers.get("Referer");
  try {
    if (same_origin_of(view(sfs), view(origin), view(referer), req.host())) return HeadVerdict::allowed;
  } catch (const std::invalid_argument&) {
    // An origin that is no address is no page of ours.
  }
  return HeadVerdict::foreign_origin;
}

}  // namespace

std::optional<web::Response> check_request() {
  const HeadVerdict verdict = judge_head(web::request());
  if (verdict == HeadVerdict::foreign_host) return web::html("Unbekannte Adresse.", 400);
  // A request whose head the server could not read is answered with that
  // fault and never runs: the refusal page would only hide what was wrong
  // (its Origin may be among the fields that could not be read).
  if (verdict == HeadVerdict::foreign_origin && !web::request().server_error) {
    return _refuse("Anfrage abgelehnt",
                   "Diese Aktion kam nicht von einer Norvelka-Seite und wurde deshalb nicht ausgeführt. "
                   "Bitte die Seite neu laden und es noch einmal versuchen.");
  }
  return std::nullopt;
}

void install_guard(web::Application& app) {
  app.before_request([](web::Request&) { return check_request(); });
  app.before_body([](const web::Request& request) { return judge_head(request) == HeadVerdict::allowed; });
}

web::Response& add_headers(web::Response& response) {
  response.headers.setdefault("X-Content-Type-Options", "nosniff");
  // No page of another origin may show one of ours in a frame: a click
  // there would act here (mark an invoice paid, book a payment). The
  // program never frames its own pages, so no frame at all is allowed.
  response.headers.set("X-Frame-Options", "DENY");
  const std::string policy = response.headers.get("Content-Security-Policy", "");
  if (policy.empty())
    response.headers.set("Content-Security-Policy", std::string(FRAME_POLICY));
  else if (policy.find("frame-ancestors") == std::string::npos)
    response.headers.set("Content-Security-Policy", policy + "; " + std::string(FRAME_POLICY));
  return response;
}

web::Response& user_file(web::Response& response) {
  std::string type = response.content_type();
  type = std::string(support::text::strip(std::string_view(type).substr(0, type.find(';'))));
  if (type != "application/pdf") response.headers.set("Content-Security-Policy", "sandbox");
  if (std::find(INLINE_TYPES.begin(), INLINE_TYPES.end(), type) == INLINE_TYPES.end()) {
    const std::string disposition = response.headers.get("Content-Disposition", "");
    if (disposition.rfind("attachment", 0) == 0) {
      // stays a download
    } else if (disposition.rfind("inline", 0) == 0) {
      response.headers.set("Content-Disposition", "attachment" + disposition.substr(6));
    } else {
      response.headers.set("Content-Disposition", "attachment");
    }
  }
  return response;
}

web::Response SameOriginClient::open(web::TestRequest request) {
  request.headers.setdefault("Origin", "http://localhost");
  return web::TestClient::open(std::move(request));
}

}  // namespace app::web_security
