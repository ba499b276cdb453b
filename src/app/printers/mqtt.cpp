/*
 * Prepares MQTT clients over TLS and tests beforehand whether a broker can be reached. reach()
 * resolves the name, holds its addresses against the policy, then tries them in turn through
 * try_connect() and handshake(), with one deadline shared by all attempts. make_client() sets up a
 * libmosquitto client with matching certificate rules but does not connect it; the numeric address
 * from reach() is the result of a probe whose socket is already closed. Set-up failures throw,
 * while connection failures come back as a ConnectError.
 */
#include "app/printers/mqtt.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/printers/peer_access.h"

namespace app::printers::bambu::mqtt {

namespace {

// libmosquitto must be initialised before a client is created. The flag makes that happen once,
// even when several threads arrive together.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

void check(int rc, const char* what) {
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline, int& error) {
  // Works out the time left anew in each round, so a signal that interrupts poll() does not extend
  // the deadline.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a full millisecond truncates to 0 and counts as a time-out. When poll() itself
    // runs out it returns 0, and the next round ends here.
    if (left.count() <= 0) {
      error = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    // Ready also covers an error or hang-up on the socket; the caller learns which from SO_ERROR
    // or from the next SSL_connect().
    if (n > 0) return true;
  }
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The TLS handshake on a connected non-blocking socket, checked the way the
// MQTT client will check it. Empty on success, else the TLS layer's text
// ("timeout" marks a handshake without answer).
std::string handshake(int fd, const std::string& host, bool verify_tls, std::chrono::steady_clock::time_point deadline,
                      bool& timed_out) {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return "TLS unavailable";
  if (verify_tls) {
    SSL_CTX_set_default_verify_paths(ctx.get());
    // The test CA is added to the system's roots here, not used in place of them.
    if (const auto test_ca = printers::test_ca_file())
      SSL_CTX_load_verify_locations(ctx.get(), test_ca->c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl) return "TLS unavailable";
  // The SSL object does not take over the descriptor; try_connect() still closes it.
  SSL_set_fd(ssl.get(), fd);
  // Sends the host name to the server so that it can choose its certificate. This alone checks
  // nothing; the comparison with the certificate is switched on by the next line.
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (verify_tls) SSL_set1_host(ssl.get(), host.c_str());
  // The error queue belongs to the thread. Entries left from earlier calls would distort
  // SSL_get_error() and the text read below.
  ERR_clear_error();
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) return {};
    const int err = SSL_get_error(ssl.get(), rc);
    int wait_error = 0;
    // On a non-blocking socket these two results mean "not finished": wait for the direction TLS
    // needs, then call SSL_connect() again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait_for(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, wait_error)) {
        // The caller must start `timed_out` as false, because it is written only when a wait
        // fails.
        timed_out = wait_error == ETIMEDOUT;
        return timed_out ? "timeout" : std::strerror(wait_error);
      }
      continue;
    }
    const long verify = SSL_get_verify_result(ssl.get());
    std::string text;
    if (const unsigned long code = ERR_peek_last_error()) {
      const char* reason = ERR_reason_error_string(code);
      text = reason ? reason : "TLS error";
    } else {
      text = "TLS handshake failed (connection closed)";
    }
    // Adds the certificate reason to the general TLS text, which alone would not tell an expired
    // certificate from an unknown issuer.
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    ERR_clear_error();
    return text;
  }
}

// Connects a non-blocking socket to one address within the deadline and
// makes the TLS handshake; 0 or the errno (EPROTO with `tls_text` set for a
// TLS failure).
int try_connect(const addrinfo& ai, const std::string& host, bool verify_tls,
                std::chrono::steady_clock::time_point deadline, std::string& tls_text) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return errno;
  int result = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and goes on in the background; any other
    // code is final.
    if (errno != EINPROGRESS) {
      result = errno;
    } else if (!wait_for(fd, POLLOUT, deadline, result)) {
      // result holds the reason
    } else {
      // A writable socket only shows that the attempt has ended. SO_ERROR tells how: 0 for
      // connected, otherwise the errno of the failure.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      result = err;
    }
  }
  if (result == 0) {
    bool timed_out = false;
    tls_text = handshake(fd, host, verify_tls, deadline, timed_out);
    // Tested first because a time-out also fills `tls_text` and would otherwise be reported as a
    // TLS failure.
    if (timed_out)
      result = ETIMEDOUT;
    else if (!tls_text.empty())
      result = EPROTO;
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string client_id(const std::string& prefix) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes");
  // Fixes the version and variant bits that mark a random UUID and leaves the rest random: 0xAB
  // becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the closing zero byte.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return prefix + text;
}

ClientPtr make_client(const std::string& id, const std::string& username, const std::string& password, bool verify_tls,
                      void* userdata) {
  init_library();
  // Owned from the start, so a check() that throws below also destroys the client. `true` asks for
  // a clean session, and `userdata` is handed to the callbacks, so it must outlive the client.
  ClientPtr client(mosquitto_new(id.c_str(), true, userdata));
  if (!client) throw std::runtime_error("mosquitto_new");
  mosquitto* m = client.get();
  check(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol");
  check(mosquitto_username_pw_set(m, username.c_str(), password.c_str()), "login");
  const char* system_roots = X509_get_default_cert_dir();
  if (verify_tls) {
    check(mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "tls roots");
    const auto test_ca = printers::test_ca_file();
    // With a test CA its file takes the place of the certificate directory in this call; otherwise
    // the directory is given and no file.
    check(mosquitto_tls_set(m, test_ca ? test_ca->c_str() : nullptr, test_ca ? nullptr : system_roots, nullptr, nullptr,
                            nullptr),
          "tls");
    check(mosquitto_tls_insecure_set(m, false), "tls host check");
  } else {
    // Printers in LAN mode present self-signed certificates: neither the
    // certificate nor the host name can be checked.
    check(mosquitto_tls_set(m, nullptr, system_roots, nullptr, nullptr, nullptr), "tls");
    check(mosquitto_tls_opts_set(m, 0, nullptr, nullptr), "tls without check");
    check(mosquitto_tls_insecure_set(m, true), "tls without host check");
  }
  return client;
}

// Resolves, checks, then connects, in that order, so no packet goes to an address of this host
// before the whole list has passed the policy.
std::variant<std::string, ConnectError> reach(const std::string& host, int port, address_check::Policy policy,
                                              bool verify_tls, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) {
    // These codes mean that the name gave no address, including a temporary resolver failure; the
    // rest are reported as Other.
    if (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL || gai == EAI_AGAIN)
      return ConnectError{ConnectError::Kind::Unresolvable, gai_strerror(gai)};
    return ConnectError{ConnectError::Kind::Other, gai_strerror(gai)};
  }
  // The candidates below are plain pointers into this list, so it must live until the last
  // connection attempt is over.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

  // Every address the name has must pass, so that no answer of a later
  // lookup can lead somewhere else.
  const bool loopback = printers::loopback_allowed();
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    // A single address outside the policy rejects the whole name, even if others would pass. The
    // message shows that address, or the host when it has no numeric text.
    if (!address_check::is_allowed(ai->ai_addr, policy, loopback)) {
      const std::string shown = address_check::numeric_text(ai->ai_addr);
      return ConnectError{ConnectError::Kind::Other,
                          (shown.empty() ? host : shown) + (policy == address_check::Policy::HomeNetwork
                                                                ? " ist keine Adresse im Heimnetz."
                                                                : " ist keine öffentliche Adresse.")};
    }
    candidates.push_back(ai);
  }
  if (candidates.empty()) return ConnectError{ConnectError::Kind::Unresolvable, "keine Adresse"};

  // Set after the lookup, which therefore does not count. The addresses share this time: with 5 s,
  // a first one refused after 3 s leaves 2 s for the next.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int last = 0;
  std::string tls_text;
  for (const addrinfo* ai : candidates) {
    last = try_connect(*ai, host, verify_tls, deadline, tls_text);
    if (last == 0) return address_check::numeric_text(ai->ai_addr);
    // After a time-out the shared deadline leaves nothing for another address, and a TLS failure
    // means that a server did answer. Other errors, such as a refusal, move on to the next
    // address.
    if (last == ETIMEDOUT || last == EPROTO) break;
  }
  // `last` holds the outcome of the address tried last, so errors of earlier addresses are not
  // reported. EPROTO stands for a TLS failure, whose own text says more than the errno's.
  if (last == EPROTO) return ConnectError{ConnectError::Kind::Other, tls_text};
  if (last == ETIMEDOUT) return ConnectError{ConnectError::Kind::Timeout, std::strerror(last)};
  if (last == ECONNREFUSED) return ConnectError{ConnectError::Kind::Refused, std::strerror(last)};
  return ConnectError{ConnectError::Kind::Other, std::strerror(last)};
}

}  // namespace app::printers::bambu::mqtt
