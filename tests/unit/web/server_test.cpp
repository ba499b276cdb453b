// Through a real socket on a loopback port: thread per connection,
// streamed uploads, the size limit and orderly shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "web/app.h"
#include "web/server.h"

namespace {

// A blocking client socket with a receive time-out.
class Socket {
 public:
  Socket(const std::string& host, int port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (family == AF_INET) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  ~Socket() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads one response with a Content-Length body.
  std::string read_response() {
    std::string data;
    char buffer[4096];
    while (true) {
      size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = data.find("Content-Length: ");
        size_t length = cl == std::string::npos || cl > end ? 0 : std::stoul(data.substr(cl + 16));
        if (data.size() >= end + 4 + length) return data.substr(0, end + 4 + length);
      }
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return data;
      data.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct ServerTest : ::testing::Test {
  web::Application app;
  std::unique_ptr<web::Server> server;
  int port = 0;

  void SetUp() override {
    app.config().max_content_length = 1ull << 30;
    app.add_url_rule("/", "index", [](web::Request& r) {
      return web::text("remote=" + r.remote_addr + " host=" + r.host());
    });
    app.add_url_rule("/upload", "upload", [](web::Request& r) {
      std::string out = "field=" + r.form.get("note", "-");
      for (const auto& [name, file] : r.files)
        out += " " + name + ":" + file.filename() + ":" + std::to_string(file.size());
      return web::text(out);
    }, {"POST"});
    app.add_url_rule("/form", "form", [](web::Request& r) {
      std::string out;
      for (const auto& v : r.form.getlist("a")) out += v + ",";
      return web::text(out);
    }, {"POST"});
  }
  void start(const std::string& host = "127.0.0.1", web::ServerOptions options = {}) {
    server = std::make_unique<web::Server>(app, options);
    port = server->start(host, 0);
  }
};

TEST_F(ServerTest, AnswersWithPeerAndServerAddress) {
  start();
  Socket s("127.0.0.1", port);
  ASSERT_TRUE(s.ok());
  s.send("GET / HTTP/1.1\r\nHost: localhost:5000\r\n\r\n");
  auto r = s.read_response();
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(body_of(r), "remote=127.0.0.1 host=localhost:5000");
  // Without a Host header the request counts as addressed to the server.
  s.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(s.read_response()), "remote=127.0.0.1 host=127.0.0.1:" + std::to_string(port));
  s.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 12\r\n\r\na=1&a=%C3%A4");
  EXPECT_EQ(body_of(s.read_response()), "1,\xC3\xA4,");
}

TEST_F(ServerTest, DualStackPeersShowAsPlainIpv4) {
  server = std::make_unique<web::Server>(app);
  try {
    port = server->start("::", 0);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  Socket s("127.0.0.1", port);
  ASSERT_TRUE(s.ok());
  s.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(body_of(s.read_response()), "remote=127.0.0.1 host=h");
}

TEST_F(ServerTest, IdleKeepAliveConnectionsDoNotBlockOthers) {
  web::ServerOptions options;
  options.keep_alive_timeout = 60;  // far longer than the wait below
  start("127.0.0.1", options);
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<Socket>("127.0.0.1", port));
    ASSERT_TRUE(idle.back()->ok());
    idle.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(idle.back()->read_response().find("200 OK"), std::string::npos);
  }
  auto begin = std::chrono::steady_clock::now();
  Socket extra("127.0.0.1", port);
  extra.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(extra.read_response().find("200 OK"), std::string::npos);
  // Starvation would hold the request until an idle connection times out (60 s).
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_GE(server->connection_threads(), 51u);
}

TEST_F(ServerTest, OrderlyShutdownEndsConnectionThreads) {
  web::ServerOptions options;
  options.keep_alive_timeout = 60;
  start("127.0.0.1", options);
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<Socket>("127.0.0.1", port));
    idle.back()->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    idle.back()->read_response();
  }
  EXPECT_EQ(server->connection_threads(), 5u);
  server->stop();
  EXPECT_EQ(server->connection_threads(), 0u);
  EXPECT_FALSE(server->running());
  Socket after("127.0.0.1", port);
  EXPECT_FALSE(after.ok());
}

TEST_F(ServerTest, TooLargeBodyIsRefusedWithoutReadingIt) {
  app.config().max_content_length = 1 << 20;
  bool view_ran = false;
  app.add_url_rule("/big", "big", [&](web::Request&) {
    view_ran = true;
    return web::text("read");
  }, {"POST"});
  int after_hooks = 0;
  app.after_request([&](web::Response&) { ++after_hooks; });
  start();
  Socket s("127.0.0.1", port);
  // Only the head is sent: an answer proves the body was not waited for.
  s.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string((1 << 20) + 1) + "\r\n\r\n");
  auto r = s.read_response();
  EXPECT_NE(r.find("HTTP/1.1 413"), std::string::npos) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  EXPECT_FALSE(view_ran);
  EXPECT_EQ(after_hooks, 1);
  // Exactly the limit is accepted.
  Socket ok("127.0.0.1", port);
  ok.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
          std::to_string(1 << 20) + "\r\n\r\n" + std::string(1 << 20, 'x'));
  EXPECT_NE(ok.read_response().find("HTTP/1.1 200"), std::string::npos);
  // A chunked body over the limit is cut off while it arrives.
  Socket chunked("127.0.0.1", port);
  std::string chunk(1 << 16, 'y');
  std::string head = "POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunks;
  for (int i = 0; i < 17; ++i) chunks += "10000\r\n" + chunk + "\r\n";
  chunked.send(head + chunks + "0\r\n\r\n");
  EXPECT_NE(chunked.read_response().find("HTTP/1.1 413"), std::string::npos);
}

TEST_F(ServerTest, LargeMultipartUploadStreamsToDisk) {
  start();
  const std::uint64_t size = 256ull << 20;
  const std::string boundary = "----norvelka-boundary";
  std::string head_part = "--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nGro\xC3\x9F\r\n--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"modell.3mf\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  std::uint64_t total = head_part.size() + size + tail.size();

  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  long before = resident_kib();
  std::thread sampler([&] {
    while (!done) {
      long now = resident_kib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Socket s("127.0.0.1", port);
  s.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + head_part);
  std::string block(1 << 20, '\x5a');
  for (std::uint64_t sent = 0; sent < size; sent += block.size()) ASSERT_TRUE(s.send(block));
  s.send(tail);
  auto r = s.read_response();
  done = true;
  sampler.join();
  EXPECT_EQ(body_of(r), "field=Gro\xC3\x9F datei:modell.3mf:" + std::to_string(size)) << r.substr(0, 300);
  long growth_mib = (peak - before) / 1024;
  std::cout << "resident growth during a 256 MiB upload: " << growth_mib << " MiB\n";
  EXPECT_LT(growth_mib, 64);
}

}  // namespace
