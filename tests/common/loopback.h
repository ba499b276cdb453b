#pragma once
// Helpers for tests that talk to peers on loopback: free ports, waiting for
// a condition, running a tool, and a test CA with a server certificate for
// localhost and 127.0.0.1 (test-only keys made with the openssl tool).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "support/process.h"

namespace test_common {

// A loopback port nothing listens on (bound once, then released).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on the loopback port.
inline bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline void run_ok(const std::vector<std::string>& argv) {
  const auto result = support::process::run(argv);
  ASSERT_TRUE(result.ok()) << argv[0] << ": " << result.err;
}

// Waits until `done` holds, at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Makes ca.pem/ca.key (a test CA named `ca_name`) and <server>.pem/<server>.key,
// a certificate for localhost and 127.0.0.1 signed by it, in `dir`.
inline void make_test_certificates(const std::filesystem::path& dir, const std::string& server = "server",
                                   const std::string& ca_name = "Norvelka Test CA") {
  const auto d = [&](const std::string& name) { return (dir / name).string(); };
  run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + ca_name,
          "-keyout", d("ca.key"), "-out", d("ca.pem")});
  run_ok({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", d(server + ".key"),
          "-out", d(server + ".csr")});
  write_file(dir / "san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  run_ok({"openssl", "x509", "-req", "-in", d(server + ".csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
          "-CAcreateserial", "-days", "2", "-extfile", d("san.ext"), "-out", d(server + ".pem")});
}

// A CA nobody trusts: <name>.pem/<name>.key in `dir`.
inline void make_other_ca(const std::filesystem::path& dir, const std::string& name = "other") {
  run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Other CA", "-keyout",
          (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()});
}

}  // namespace test_common
