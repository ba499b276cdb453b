#pragma once
// An HTTPS double on 127.0.0.1 for the printer maker's services, and a test
// CA with a server certificate for 127.0.0.1 (test-only keys made with the
// openssl tool), trusted through the printers' test seam.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/temp_dir.h"

namespace printers_test {

namespace fs = std::filesystem;

// Where the printer maker's error-code service is looked for in these tests:
// a closed loopback port, so that no test ever reaches the maker.
inline constexpr const char* CLOSED_SERVICE = "127.0.0.1:9";

// Makes ca.pem (the test CA), server.pem/server.key (127.0.0.1 and
// localhost, signed by it) and other.pem (a CA nobody trusts) in `dir`.
inline void make_test_certificates(const fs::path& dir) {
  test_common::make_test_certificates(dir);
  test_common::make_other_ca(dir);
}

// Answers every request with the status line and body it is given; keeps the
// request heads it saw.
class HttpsDouble {
 public:
  HttpsDouble(const fs::path& cert, const fs::path& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsDouble() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  void answer(const std::string& status_line, const std::string& body) {
    std::lock_guard<std::mutex> guard(mutex_);
    status_line_ = status_line;
    body_ = body;
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return heads_;
  }
  int port = 0;

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        std::string reply;
        {
          std::lock_guard<std::mutex> guard(mutex_);
          heads_.push_back(head);
          reply = status_line_ +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
                  "\r\nConnection: close\r\n\r\n" + body_;
        }
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string status_line_ = "HTTP/1.1 200 OK";
  std::string body_ = "{}";
  std::vector<std::string> heads_;
};

}  // namespace printers_test
