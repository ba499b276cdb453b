#pragma once
// The program's one outbound HTTP client (libcurl). Every request names its
// own limits: the protocols it may use, a cap on the answer's body, the time
// to connect, the time of the whole transfer and of a wait for data; and,
// for peers whose address matters, a check of every address a connection is
// about to be made to (the first and each one after a redirect), so a name
// that resolves to a forbidden address is refused at the socket. No proxy
// from the environment is used: its address would hide the target's.
//
// A Session keeps one libcurl handle and with it the open connection, for a
// caller that asks the same peer again and again (the printer poller); the
// free `perform` uses a handle of its own for one request.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/stop_signal.h"

namespace support::http {

// The status line and header fields of the answer being received (the last
// one after an interim or an authentication answer); names in lower case,
// values without surrounding blanks, in the order sent.
struct Head {
  long status = 0;
  std::string reason;  // the reason phrase of the status line ("Forbidden")
  std::vector<std::pair<std::string, std::string>> fields;
  // The last field of this name (lower case), or nullptr.
  const std::string* field(std::string_view name) const;
};

enum class Method { get, head, post };

struct Request {
  std::string url;
  Method method = Method::get;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with Method::post
  std::string protocols = "http,https";
  // Redirects followed by the client itself (each new connection checked by
  // `allow_address` as well); without, a redirect answer ends the request
  // and names its target in Response::redirect_url.
  bool follow_redirects = false;
  long max_redirects = 0;  // with follow_redirects
  // A status of 400 and above ends the transfer as a failure.
  bool fail_on_error = false;
  bool http_1_1 = false;
  std::string user_agent;  // none when empty
  // Digest authentication with these credentials (when user is not empty).
  std::string digest_user;
  std::string digest_password;

  // TLS: certificate and host-name checks unless switched off (printers in
  // the home network have self-signed certificates); a CA file and folder
  // that replace the system's trusted certificates when given.
  bool verify_tls = true;
  std::string ca_file;
  std::string ca_path;

  // Zero leaves a limit off.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Less than one byte per second over this time ends the transfer.
  std::chrono::seconds stall_timeout{0};
  // This long without a byte in either direction ends the transfer; a slow
  // but steady one goes on as long as it takes.
  std::chrono::seconds silence_timeout{0};
  // A longer body ends the transfer as too large: an announced length as
  // well as one that only shows as the bytes come. Zero: no cap.
  std::uint64_t max_body_bytes = 0;

  // Asked for every address a connection is about to be made to; false
  // refuses the connection.
  std::function<bool(const sockaddr& address)> allow_address;
  // Told of every header line as received, status lines included; false
  // ends the transfer.
  std::function<bool(std::string_view line)> on_header;
  // Receives the body piece by piece with the answer's head; false ends the
  // transfer. Without it the body is collected in Response::body.
  std::function<bool(const Head& head, std::string_view piece)> on_body;
  // Ends the transfer within about a second once raised, and keeps one from
  // beginning; none: never. The program's own (program_stop) for a transfer
  // that may be cut off when the program ends, so that it holds no end.
  const StopSignal* stop = nullptr;
};

// Why a request brought no complete answer.
enum class Failure {
  none,
  setup,            // this libcurl lacks an option the request needs: nothing was sent
  refused_address,  // `allow_address` refused a connection
  too_large,        // the body grew beyond max_body_bytes
  aborted,          // a callback ended the transfer
  stopped,          // the request's stop signal was raised
  timed_out,
  unresolved,  // the host name was not found
  no_connection,
  tls,         // the TLS handshake or the certificate failed
  http_error,  // fail_on_error and a status of 400 or above
  other,
};

struct Response {
  Failure failure = Failure::none;
  int curl_code = 0;       // libcurl's result code (0: the transfer finished)
  std::string error_text;  // libcurl's message when the transfer failed
  long os_errno = 0;       // the system's error of a failed connection
  // The first address refused by `allow_address`.
  std::optional<sockaddr_storage> refused_address;
  long status = 0;  // the last status received (0 when none)
  Head head;
  // Without follow_redirects: the absolute address of a redirect answer.
  std::string redirect_url;
  std::string body;  // only when no body sink was given

  bool ok() const { return failure == Failure::none; }
};

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One request on this session's handle; used by one thread at a time. An
  // exception thrown by a callback ends the transfer and is thrown again
  // from here. Throws std::bad_alloc when libcurl has no handle to give.
  Response perform(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a handle of its own.
Response perform(const Request& request);

// The text percent-encoded for a URL query or a form body.
std::string escape(std::string_view text);

// libcurl's own short text of a result code.
std::string code_text(int curl_code);

}  // namespace support::http
