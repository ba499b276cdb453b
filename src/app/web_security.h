#pragma once
// Guards every request before any page code runs and hardens the answers:
// requests must be addressed to this machine (400 "Unbekannte Adresse."
// otherwise, which stops DNS-rebinding pages), state-changing requests must
// come from the program's own pages (403 refusal page otherwise), every
// answer carries "X-Content-Type-Options: nosniff", and files that users
// stored are sent sandboxed and, for most types, as downloads.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/app.h"
#include "web/response.h"
#include "web/testing.h"

namespace app::web_security {

inline constexpr std::array<std::string_view, 3> SAFE_METHODS = {"GET", "HEAD", "OPTIONS"};
inline constexpr std::array<std::string_view, 6> INLINE_TYPES = {"application/pdf", "image/gif",  "image/jpeg",
                                                                 "image/png",       "image/webp", "text/plain"};

namespace detail {
// The lower-case host name inside a Host value ("[::1]:5000" -> "::1");
// empty when there is none or the value cannot be read.
std::string _hostname(std::optional<std::string_view> host);
}  // namespace detail

// What names this machine: its host name and the addresses of its network
// interfaces (textual, canonical form).
struct MachineIdentity {
  std::string hostname;
  std::vector<std::string> addresses;
};
// Asked of the operating system on every call.
MachineIdentity this_machine();

// Whether a Host value names this machine: "localhost" and names under
// ".localhost"; an IP address literal of this machine (loopback or an address
// of one of its interfaces); the machine's own host name exactly, also with a
// final dot or with ".local" (multicast DNS, which stays in the home network).
// A name under any other domain is refused: such a name can be pointed at this
// machine by whoever owns the domain.
bool host_allowed(std::optional<std::string_view> host, const MachineIdentity& machine);
bool host_allowed(std::optional<std::string_view> host);

// Whether a request comes from a page of the server it is addressed to:
// Sec-Fetch-Site when present, else the origin of Origin (or Referer): the
// scheme "http" (the only one this server serves) and the request's Host as
// its authority. Throws std::invalid_argument for a source that cannot be
// read as a URL.
bool same_origin_of(std::optional<std::string_view> sec_fetch_site, std::optional<std::string_view> origin,
                    std::optional<std::string_view> referer, std::string_view request_host);
// The same for the current request.
bool same_origin();
// Whether the current request (a GET) was asked for by the user on this
// program's pages or in the browser's address bar, not by a foreign page
// (an image or a link elsewhere): Sec-Fetch-Site "same-origin" or "none";
// without that field, an Origin or Referer of this host (same_origin()).
bool own_navigation();

// First before-request hook of the application: a request not addressed
// to this machine is answered with 400, one that changes something and
// came from no page of ours with the refusal page (403).
std::optional<web::Response> check_request();

// Installs check_request as the application's first before-request hook,
// and the same check on the head of a request before its body is read, so
// that a refused request stores nothing.
void install_guard(web::Application& app);

// The part of every answer's Content-Security-Policy that forbids framing.
inline constexpr std::string_view FRAME_POLICY = "frame-ancestors 'none'";

// After-request hook: "X-Content-Type-Options: nosniff" unless already set,
// and framing refused ("X-Frame-Options: DENY" and FRAME_POLICY added to
// whatever Content-Security-Policy the answer has).
web::Response& add_headers(web::Response& response);

// Hardens the answer of a view that sends back a file a user stored.
web::Response& user_file(web::Response& response);

// The application's test client: every request carries the local origin
// "http://localhost" unless the caller gives an Origin of its own, so that an
// in-process request passes the origin test like a page of the program.
class SameOriginClient : public web::TestClient {
 public:
  using web::TestClient::TestClient;
  web::Response open(web::TestRequest request) override;
};

}  // namespace app::web_security
