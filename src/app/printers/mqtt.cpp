#include "app/printers/mqtt.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/rand.h>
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

namespace app::bambu_client::mqtt {

namespace {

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

// Connects a non-blocking socket to one address within the deadline; 0 or the errno.
int try_connect(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return errno;
    int result = 0;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            result = errno;
        } else {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    result = ETIMEDOUT;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                const int n = ::poll(&p, 1, static_cast<int>(left.count()));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    result = errno;
                    break;
                }
                if (n == 0) continue;  // the loop head sees the deadline
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                result = err;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

std::string client_id(const std::string& prefix) {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return prefix + text;
}

ClientPtr make_client(const std::string& id, const std::string& username, const std::string& password,
                      bool verify_tls, void* userdata) {
    init_library();
    ClientPtr client(mosquitto_new(id.c_str(), true, userdata));
    if (!client) throw std::runtime_error("mosquitto_new");
    mosquitto* m = client.get();
    check(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol");
    check(mosquitto_username_pw_set(m, username.c_str(), password.c_str()), "login");
    const char* system_roots = X509_get_default_cert_dir();
    if (verify_tls) {
        check(mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "tls roots");
        const auto test_ca = printers::test_ca_file();
        check(mosquitto_tls_set(m, test_ca ? test_ca->c_str() : nullptr, test_ca ? nullptr : system_roots, nullptr,
                                nullptr, nullptr),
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

std::variant<std::string, ConnectError> reach(const std::string& host, int port, address_check::Policy policy,
                                              std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        if (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL || gai == EAI_AGAIN)
            return ConnectError{ConnectError::Kind::Unresolvable, gai_strerror(gai)};
        return ConnectError{ConnectError::Kind::Other, gai_strerror(gai)};
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

    // Every address the name has must pass, so that no answer of a later
    // lookup can lead somewhere else.
    const bool loopback = printers::loopback_allowed();
    std::vector<const addrinfo*> candidates;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        if (!address_check::is_allowed(ai->ai_addr, policy, loopback)) {
            const std::string shown = address_check::numeric_text(ai->ai_addr);
            return ConnectError{ConnectError::Kind::Other,
                                (shown.empty() ? host : shown) +
                                    (policy == address_check::Policy::HomeNetwork
                                         ? " ist keine Adresse im Heimnetz."
                                         : " ist keine öffentliche Adresse.")};
        }
        candidates.push_back(ai);
    }
    if (candidates.empty()) return ConnectError{ConnectError::Kind::Unresolvable, "keine Adresse"};

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int last = 0;
    for (const addrinfo* ai : candidates) {
        last = try_connect(*ai, deadline);
        if (last == 0) return address_check::numeric_text(ai->ai_addr);
        if (last == ETIMEDOUT) break;
    }
    if (last == ETIMEDOUT) return ConnectError{ConnectError::Kind::Timeout, std::strerror(last)};
    if (last == ECONNREFUSED) return ConnectError{ConnectError::Kind::Refused, std::strerror(last)};
    return ConnectError{ConnectError::Kind::Other, std::strerror(last)};
}

}  // namespace app::bambu_client::mqtt
