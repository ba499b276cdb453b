#pragma once
// The updater's HTTPS requests on the program's HTTP client: certificate
// and host-name checks, no redirects followed, TIMEOUT_SECONDS to connect and
// at most as long of silence while the answer arrives; each request has a
// limit on its whole transfer time and on the size of its body.

#include <chrono>
#include <cstdint>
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

// The body grew beyond Request::max_body_bytes; what() is the German message.
struct TooLarge : ClientError {
  using ClientError::ClientError;
};

// The limits of the version file (a few kilobytes) and of the installer.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1024 * 1024;
inline constexpr std::chrono::seconds MANIFEST_TOTAL_TIMEOUT{60};
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 1024ull * 1024 * 1024;
inline constexpr std::chrono::seconds INSTALLER_TOTAL_TIMEOUT{3600};

struct Request {
  std::string url;
  bool head = false;
  std::vector<std::string> headers;
  bool allow_http = false;  // only for the development variant's override address
  // Receives the body piece by piece once the headers are known; returning
  // false aborts the transfer. Without it the body is collected in Answer::body.
  std::function<bool(const Answer& head, std::string_view piece)> on_body;
  // A longer body ends the transfer with TooLarge (an announced length as
  // well as one that only shows as the bytes come); the whole transfer
  // ends after total_timeout.
  std::uint64_t max_body_bytes = MAX_MANIFEST_BYTES;
  std::chrono::seconds total_timeout = MANIFEST_TOTAL_TIMEOUT;
};

Answer perform(const Request& request);

}  // namespace app::updater::http
