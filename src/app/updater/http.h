#pragma once
// The updater's HTTPS client (libcurl): certificate and host-name checks,
// no redirects followed, TIMEOUT_SECONDS to connect and at most as long of
// silence while the answer arrives (no limit on the whole transfer).

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app::updater::http {

struct Answer {
  long status = 0;
  std::optional<std::string> location;        // the "Location" header, as sent
  std::optional<std::string> content_length;  // the "Content-Length" header, as sent
  std::string body;                           // only when no body sink was given
};

// A failure of the client itself (no connection, time-out, TLS, broken answer).
struct ClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Request {
  std::string url;
  bool head = false;
  std::vector<std::string> headers;
  bool allow_http = false;  // only for the development variant's override address
  // Receives the body piece by piece once the headers are known; returning
  // false aborts the transfer. Without it the body is collected in Answer::body.
  std::function<bool(const Answer& head, std::string_view piece)> on_body;
};

Answer perform(const Request& request);

}  // namespace app::updater::http
