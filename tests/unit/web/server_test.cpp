// Through a real socket on a loopback port: thread per connection,
// streamed uploads, the size limit, orderly shutdown, the connection cap,
// head and idle deadlines, refused thread starts and the library's own
// error answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "support/log.h"

#include "web/app.h"
#include "web/server.h"
#include "web/temp_file.h"

namespace {

// A blocking client socket with a receive time-out; an IPv4 one may be
// bound to another loopback address first (`source`), as if it came from
// another device.
class Socket {
 public:
  Socket(const std::string& host, int port, int family = AF_INET, const std::string& source = {}) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (family == AF_INET) {
      if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
      }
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
  int fd() const { return fd_; }
  bool send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // True when the server has closed the connection (waits up to `wait`
  // for it, sending nothing).
  bool closed_by_server(std::chrono::milliseconds wait) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
  }
  // True when an answer (or the close) arrives within `wait`.
  bool readable_within(std::chrono::milliseconds wait) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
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
    app.add_url_rule("/", "index",
                     [](web::Request& r) { return web::text("remote=" + r.remote_addr + " host=" + r.host()); });
    app.add_url_rule("/upload", "upload",
                     [](web::Request& r) {
                       std::string out = "field=" + r.form.get("note", "-");
                       for (const auto& [name, file] : r.files)
                         out += " " + name + ":" + file.filename() + ":" + std::to_string(file.size());
                       return web::text(out);
                     },
                     {"POST"});
    app.set_body_limit("upload", 1ull << 30);
    app.add_url_rule("/form", "form",
                     [](web::Request& r) {
                       std::string out;
                       for (const auto& v : r.form.getlist("a")) out += v + ",";
                       return web::text(out);
                     },
                     {"POST"});
  }
  void start(const std::string& host = "127.0.0.1", web::ServerOptions options = {}) {
    server = std::make_unique<web::Server>(app, options);
    port = server->start(host, 0);
  }
};

// A file made for one answer is streamed whole and removed once it has been
// sent; none is left behind.
TEST_F(ServerTest, FileOfOneAnswerGoesAfterItWasSent) {
  const std::string content(300 * 1024, 'z');  // several chunks of the stream
  std::filesystem::path made;
  app.add_url_rule("/archiv", "archiv", [&](web::Request&) {
    auto file = web::TemporaryFile::create(nullptr, "norvelka-test-answer-");
    std::ofstream(file->path(), std::ios::binary) << content;
    made = file->path();
    web::Response response = web::send_file(file->path(), {.mimetype = "application/zip", .conditional = false});
    response.file_owner = file;
    return response;
  });
  start();
  Socket client("127.0.0.1", port);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.send("GET /archiv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string response = client.read_response();
  EXPECT_NE(response.find("Content-Type: application/zip"), std::string::npos) << response.substr(0, 300);
  EXPECT_EQ(body_of(response), content);
  ASSERT_FALSE(made.empty());
  // The server lets go of the answer right after the last byte.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(made) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(made));
}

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
  s.send(
      "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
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
  options.keep_alive_timeout = std::chrono::seconds(60);  // far longer than the wait below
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
  options.keep_alive_timeout = std::chrono::seconds(60);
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
  app.add_url_rule("/big", "big",
                   [&](web::Request&) {
                     view_ran = true;
                     return web::text("read");
                   },
                   {"POST"});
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

// The head alone decides whether a body is read: a request refused by a
// head check, or to no route or method, is answered with only its head sent.
TEST_F(ServerTest, BodiesOfRefusedRequestsAreNotRead) {
  app.before_body([](const web::Request& r) { return r.headers.get("Host", "") != "evil.tld"; });
  app.before_request([](web::Request& r) -> std::optional<web::Response> {
    if (r.headers.get("Host", "") == "evil.tld") return web::text("fremd", 400);
    return std::nullopt;
  });
  bool stored = false;
  app.add_url_rule("/merken", "remember",
                   [&](web::Request&) {
                     stored = true;
                     return web::text("gemerkt");
                   },
                   {"POST"});
  start();
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  };
  const std::string multipart = "Content-Type: multipart/form-data; boundary=xx\r\nContent-Length: 536870912\r\n";
  const Case cases[] = {
      {"foreign host", "POST /upload HTTP/1.1\r\nHost: evil.tld\r\n" + multipart, "400"},
      {"no such route", "POST /gibt-es-nicht HTTP/1.1\r\nHost: h\r\n" + multipart, "404"},
      {"method not allowed", "POST / HTTP/1.1\r\nHost: h\r\n" + multipart, "405"},
      {"foreign host asking first", "POST /merken HTTP/1.1\r\nHost: evil.tld\r\nExpect: 100-continue\r\n" + multipart,
       "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s("127.0.0.1", port);
    ASSERT_TRUE(s.send(c.head + "\r\n"));
    const std::string r = s.read_response();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << r.substr(0, 300);
    EXPECT_EQ(r.find("100 Continue"), std::string::npos);
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
  }
  EXPECT_FALSE(stored);
}

// Every byte of a body counts against its route's bound, however it is
// framed: a multipart body in which no part ever starts is cut off at the
// bound.
TEST_F(ServerTest, EveryByteOfABodyCountsAgainstItsRouteBound) {
  const std::uint64_t bound = 1 << 20;
  app.set_body_limit("upload", bound);
  start();
  const std::string head = "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=xx\r\n";
  {
    Socket s("127.0.0.1", port);
    s.send(head + "Content-Length: " + std::to_string(bound + 1) + "\r\n\r\n");
    EXPECT_EQ(s.read_response().substr(0, 12), "HTTP/1.1 413");
  }
  Socket s("127.0.0.1", port);
  // No boundary ever comes, so no part ever starts.
  s.send(head + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string block(1 << 16, 'q');
  const std::string chunk = "10000\r\n" + block + "\r\n";
  std::uint64_t sent = 0;
  while (sent < (1ull << 30) && !s.readable_within(std::chrono::milliseconds(0)) && s.send(chunk)) sent += block.size();
  const std::string r = s.read_response();
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 413") << r.substr(0, 300);
  EXPECT_TRUE(s.closed_by_server(std::chrono::seconds(5)));
  // The sockets' buffers on the way hold a few megabytes at most.
  EXPECT_LT(sent, 64ull << 20);
}

// What is kept in memory has a small limit of its own: a body that is no
// upload, and the text fields of an upload; files count only against the
// limit of the whole body.
TEST_F(ServerTest, FormsAndTextFieldsHaveASmallLimitOfTheirOwn) {
  const std::uint64_t limit = 1 << 20;
  app.config().max_form_memory_size = limit;
  start();
  const std::string boundary = "b0undary";
  auto multipart = [&](const std::string& note, size_t file_size) {
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + note + "\r\n--" +
                       boundary +
                       "\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"a.3mf\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       std::string(file_size, 'f') + "\r\n--" + boundary + "--\r\n";
    return "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto form = [&](std::uint64_t length, const std::string& extra) {
    return "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body;  // empty: not looked at
  };
  const Case cases[] = {
      // Only the head is sent: an answer proves the body was not waited for.
      {"form over the limit", form(limit + 1, ""), "413", ""},
      {"form asking first", form(limit + 1, "Expect: 100-continue\r\n"), "413", ""},
      {"form at the limit", form(limit, "") + "a=" + std::string(limit - 2, 'x'), "200",
       std::string(limit - 2, 'x') + ","},
      {"upload field over the limit", multipart(std::string(limit + 1, 'n'), 10), "413", ""},
      {"upload with a large file", multipart("klein", 3 * limit), "200",
       "field=klein datei:a.3mf:" + std::to_string(3 * limit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s("127.0.0.1", port);
    ASSERT_TRUE(s.send(c.request));
    const std::string r = s.read_response();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << r.substr(0, 300);
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(r), c.body);
    }
  }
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

// A request head that trickles in is cut at its deadline although every
// byte comes well within the read time-out; an idle connection ends after
// the keep-alive time-out. Neither gets an answer, and their threads end.
TEST_F(ServerTest, SlowHeadAndIdleConnectionsAreCut) {
  web::ServerOptions options;
  options.request_head_timeout = std::chrono::milliseconds(300);
  options.keep_alive_timeout = std::chrono::milliseconds(300);
  start("127.0.0.1", options);

  Socket slow("127.0.0.1", port);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  const std::string header = "X-Slow: " + std::string(400, 'a');
  bool cut = false;
  for (char c : header) {
    if (!slow.send(std::string(1, c)) || slow.closed_by_server(std::chrono::milliseconds(50))) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "head still read after 20 s";
  EXPECT_EQ(slow.read_response(), "");

  Socket idle("127.0.0.1", port);
  EXPECT_TRUE(idle.closed_by_server(std::chrono::seconds(10)));

  // A keep-alive connection that is answered and then stays quiet ends too.
  Socket kept("127.0.0.1", port);
  kept.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(kept.read_response().find("200 OK"), std::string::npos);
  EXPECT_TRUE(kept.closed_by_server(std::chrono::seconds(10)));

  for (int i = 0; i < 500 && server->connection_threads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->connection_threads(), 0u);
}

// Bodies that trickle in (a byte now and then, each within the read
// time-out) are cut at their deadline without an answer, so that more of
// them than there are places hold no thread for long: a normal request is
// answered meanwhile. A body that arrives steadily at the minimum rate is
// read whole although it takes longer than the deadline alone.
TEST_F(ServerTest, SlowBodiesAreCutAndOthersStillAnswered) {
  web::ServerOptions options;
  options.max_connections = 8;
  options.request_body_timeout = std::chrono::milliseconds(300);
  options.request_body_min_rate = 1000;
  start("127.0.0.1", options);
  const std::string head =
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100000\r\n\r\na=";
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<Socket>("127.0.0.1", port));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->send(head));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& client : slow) client->send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  Socket normal("127.0.0.1", port);
  normal.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(normal.read_response().find("200 OK"), std::string::npos) << "not answered within 20 s";

  Socket steady("127.0.0.1", port);
  steady.send(
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 5002\r\n\r\na=");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    steady.send(std::string(1000, 'y'));
  }
  EXPECT_EQ(body_of(steady.read_response()), std::string(5000, 'y') + ",");

  done = true;
  trickle.join();
  for (auto& client : slow) {
    EXPECT_TRUE(client->closed_by_server(std::chrono::seconds(10)));
    EXPECT_EQ(client->read_response().find("HTTP/1.1"), std::string::npos);
  }
}

// With every place taken a further client waits and is answered once a
// place frees; the cap is never exceeded.
TEST_F(ServerTest, ConnectionCapMakesFurtherClientsWait) {
  web::ServerOptions options;
  options.max_connections = 3;
  options.request_head_timeout = std::chrono::milliseconds(500);
  start("127.0.0.1", options);
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Socket>("127.0.0.1", port));
    ASSERT_TRUE(slow.back()->send("G"));
  }
  for (int i = 0; i < 200 && server->connection_threads() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server->connection_threads(), 3u);

  std::vector<std::unique_ptr<Socket>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<Socket>("127.0.0.1", port));
    ASSERT_TRUE(waiting.back()->ok());
    waiting.back()->send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(server->connection_threads(), 3u);
  for (auto& client : waiting) EXPECT_NE(client->read_response().find("200 OK"), std::string::npos);
  EXPECT_LE(server->connection_threads(), 3u);
}

// Heavy views (those with a cost) are admitted apart from connections: by
// their number and the sum of their costs, further ones waiting in turn; a
// heavy view that has run past `long_request` no longer holds its place, and
// a light view never waits for them.
TEST_F(ServerTest, HeavyViewsWaitForPlacesAndLightOnesNever) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, most = 0;
  bool release = false;
  auto holding = [&](web::Request&) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    --running;
    return web::text("held");
  };
  app.add_url_rule("/hold", "hold", holding);
  app.add_url_rule("/big", "big", holding);
  app.add_url_rule("/quick", "quick", [&](web::Request&) { return web::text("quick"); });
  app.set_endpoint_cost("hold", 10);
  app.set_endpoint_cost("big", 25);
  auto wait_running = [&](int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == n; });
  };
  auto let_go = [&] {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  };

  struct Case {
    const char* name;
    std::vector<const char*> paths;  // in the order sent
    std::chrono::milliseconds long_request;
    int admitted;  // before any of them ends
  };
  for (const Case& c : {
           Case{"two places", {"/hold", "/hold", "/hold"}, std::chrono::seconds(60), 2},
           Case{"budget of 30 bytes", {"/hold", "/big", "/hold"}, std::chrono::seconds(60), 1},
           Case{"one always runs, whatever its cost", {"/big", "/big"}, std::chrono::seconds(60), 1},
           Case{"long ones stop counting", {"/hold", "/hold", "/hold"}, std::chrono::milliseconds(200), 3},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      running = most = 0;
      release = false;
    }
    web::ServerOptions options;
    options.max_heavy_requests = 2;
    options.heavy_budget = 30;
    options.long_request = c.long_request;
    start("127.0.0.1", options);
    std::vector<std::unique_ptr<Socket>> held;
    for (const char* path : c.paths) {
      held.push_back(std::make_unique<Socket>("127.0.0.1", port));
      ASSERT_TRUE(held.back()->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
      // Sent one after the other, so that the order of admission is known.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(wait_running(c.admitted));
    // A light view is answered while the heavy ones hold.
    Socket quick("127.0.0.1", port);
    ASSERT_TRUE(quick.send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_NE(quick.read_response().find("quick"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(running, c.admitted);
    }
    let_go();
    for (auto& h : held) EXPECT_NE(h->read_response().find("held"), std::string::npos);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(most, c.admitted);
    }
    EXPECT_EQ(server->peak_heavy_requests(), static_cast<size_t>(c.admitted));
    server->stop();
    server.reset();
  }
}

// Documents made on request wait in a lane of their own: a crowd of them
// never stands in front of a heavy page, they count until they end however
// long they take, and past the lane's waiting room or its waiting time a
// document is answered with 503 at once and its view never runs.
TEST_F(ServerTest, DocumentsWaitInALaneOfTheirOwnAndAreRefusedPastItsBounds) {
  std::mutex mutex;
  std::condition_variable changed;
  int documents = 0, pages = 0;  // begun so far
  bool release = false;
  auto holding = [&](int& begun, const char* text) {
    return [&, text](web::Request&) {
      std::unique_lock lock(mutex);
      ++begun;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      return web::text(text);
    };
  };
  app.add_url_rule("/export", "export", holding(documents, "archive"));
  app.add_url_rule("/liste", "liste", holding(pages, "list"));
  app.set_endpoint_cost("export", 20, web::HeavyKind::document);
  app.set_endpoint_cost("liste", 20);
  auto reach = [&](int d, int p) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return documents == d && pages == p; });
  };

  struct Case {
    const char* name;
    std::vector<const char*> paths;  // in the order sent
    size_t max_waiting;
    std::chrono::milliseconds wait;
    int documents, pages;      // begun before any ends
    std::set<size_t> refused;  // of the paths: answered with 503 while the others hold
  };
  for (const Case& c : {
           Case{"a page does not queue behind documents",
                {"/export", "/export", "/export", "/liste"},
                8,
                std::chrono::seconds(60),
                1,
                1,
                {}},
           Case{"past the waiting room", {"/export", "/export", "/export"}, 1, std::chrono::seconds(60), 1, 0, {2}},
           Case{"past the waiting time", {"/export", "/export"}, 8, std::chrono::milliseconds(200), 1, 0, {1}},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      documents = pages = 0;
      release = false;
    }
    web::ServerOptions options;
    options.max_heavy_requests = 1;
    options.heavy_budget = 30;
    options.max_document_requests = 1;
    options.document_budget = 30;
    options.max_waiting_documents = c.max_waiting;
    options.document_wait = c.wait;
    // A page would stop counting after this; a document never does.
    options.long_request = std::chrono::milliseconds(100);
    start("127.0.0.1", options);
    std::vector<std::unique_ptr<Socket>> sent;
    for (const char* path : c.paths) {
      sent.push_back(std::make_unique<Socket>("127.0.0.1", port));
      ASSERT_TRUE(sent.back()->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
      // Sent one after the other, so that the order of admission is known.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(reach(c.documents, c.pages));
    // The refused ones are answered while the first still holds its place.
    for (size_t i : c.refused) {
      ASSERT_TRUE(sent[i]->readable_within(std::chrono::seconds(10)));
      const std::string answer = sent[i]->read_response();
      EXPECT_NE(answer.find("503 Service Unavailable"), std::string::npos) << answer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(documents, c.documents) << "a document stopped counting or was let past the lane";
      EXPECT_EQ(pages, c.pages);
      release = true;
      changed.notify_all();
    }
    for (size_t i = 0; i < sent.size(); ++i)
      if (!c.refused.count(i)) {
        EXPECT_NE(sent[i]->read_response().find("200 OK"), std::string::npos) << c.paths[i];
      }
    EXPECT_EQ(server->peak_document_requests(), 1u);
    {
      std::lock_guard lock(mutex);
      const auto asked = std::count_if(c.paths.begin(), c.paths.end(), [](const char* p) { return p[1] == 'e'; });
      EXPECT_EQ(documents, static_cast<int>(asked) - static_cast<int>(c.refused.size()));
    }
    server->stop();
    server.reset();
  }
}

// A heavy view whose memory grows with what it finds raises its cost before
// it holds that much (web::hold_memory): within the budget beside the
// others it goes on at once; else it gives up its share and waits for the
// larger one ahead of the views not yet admitted, so that two growing views
// never wait for each other; one grown past the budget runs alone.
TEST_F(ServerTest, AHeavyViewThatGrowsCountsWhatItHolds) {
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0, grown = 0, growing = 0;  // begun so far
  bool release_holds = false, release_grown = false;
  std::uint64_t grow_to = 0;
  int together = 1;  // growing views that raise their costs only once all of them are admitted
  app.add_url_rule("/hold", "hold", [&](web::Request&) {
    std::unique_lock lock(mutex);
    ++holding;
    changed.notify_all();
    changed.wait(lock, [&] { return release_holds; });
    return web::text("held");
  });
  app.add_url_rule("/grow", "grow", [&](web::Request&) {
    {
      std::unique_lock lock(mutex);
      ++growing;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return growing >= together; });
    }
    web::hold_memory(grow_to);
    std::unique_lock lock(mutex);
    ++grown;
    changed.notify_all();
    changed.wait(lock, [&] { return release_grown; });
    return web::text("grown");
  });
  app.set_endpoint_cost("hold", 10);
  app.set_endpoint_cost("grow", 5);
  auto reach = [&](int holds, int grows) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding == holds && grown == grows; });
  };
  auto stays = [&](int holds, int grows) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(mutex);
    EXPECT_EQ(holding, holds);
    EXPECT_EQ(grown, grows);
  };
  auto let_go = [&](bool& which) {
    std::lock_guard lock(mutex);
    which = true;
    changed.notify_all();
  };

  struct Case {
    const char* name;
    std::vector<const char*> paths;  // in the order sent
    std::uint64_t grow_to;
    int together;
    int holds, grows;              // begun before any ends
    int grows_once_holds_are_let;  // begun once the holding views are let go, the grown ones still holding
    int holds_once_holds_are_let;
  };
  for (const Case& c : {
           Case{"within the budget beside the others", {"/hold", "/grow"}, 20, 1, 1, 1, 1, 1},
           Case{"past the budget: waits for the others' shares", {"/hold", "/grow"}, 25, 1, 1, 0, 1, 1},
           Case{"one not yet admitted waits behind it", {"/hold", "/grow", "/hold"}, 25, 1, 1, 0, 1, 1},
           Case{"past the whole budget: runs alone", {"/grow"}, 40, 1, 0, 1, 1, 0},
           Case{"two growing at once do not wait for each other", {"/grow", "/grow"}, 28, 2, 0, 1, 1, 0},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      holding = grown = growing = 0;
      release_holds = release_grown = false;
      grow_to = c.grow_to;
      together = c.together;
    }
    web::ServerOptions options;
    options.max_heavy_requests = 3;
    options.heavy_budget = 30;
    options.long_request = std::chrono::seconds(60);
    start("127.0.0.1", options);
    std::vector<std::unique_ptr<Socket>> sent;
    for (const char* path : c.paths) {
      sent.push_back(std::make_unique<Socket>("127.0.0.1", port));
      ASSERT_TRUE(sent.back()->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
      // Sent one after the other, so that the order of admission is known.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(reach(c.holds, c.grows));
    stays(c.holds, c.grows);
    let_go(release_holds);
    ASSERT_TRUE(reach(c.holds_once_holds_are_let, c.grows_once_holds_are_let));
    stays(c.holds_once_holds_are_let, c.grows_once_holds_are_let);
    let_go(release_grown);
    for (auto& socket : sent) EXPECT_NE(socket->read_response().find("200 OK"), std::string::npos);
    server->stop();
    server.reset();
  }
}

// A heavy view's place is held until its text has left, not only while it is
// made: a page waiting for a slow reader still holds its memory. The text is
// larger than what the kernel buffers on both ends, so it stays in the
// server until the reader takes it. Either way of reading a request.
TEST_F(ServerTest, AHeavyViewHoldsItsPlaceUntilItsTextHasLeft) {
  // Reads one answer and returns the length of its body as it arrived.
  auto body_length = [](Socket& socket) -> size_t {
    std::string head;
    std::vector<char> buffer(1 << 20);
    size_t end = std::string::npos, got = 0;
    while (end == std::string::npos) {
      const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) return 0;
      head.append(buffer.data(), static_cast<size_t>(n));
      end = head.find("\r\n\r\n");
    }
    const size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos || cl > end) return 0;
    const size_t length = std::stoul(head.substr(cl + 16));
    got = head.size() - end - 4;
    while (got < length) {
      const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  };
  std::atomic<int> made{0};
  app.add_url_rule("/liste", "liste", [&](web::Request&) {
    ++made;
    return web::html(std::string(32 << 20, 'x'));
  });
  app.set_endpoint_cost("liste", 1);
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "answered directly" : "through the library");
    made = 0;
    web::ServerOptions options;
    options.max_heavy_requests = 1;
    options.long_request = std::chrono::seconds(60);
    options.plain_requests_direct = direct;
    start("127.0.0.1", options);
    Socket slow("127.0.0.1", port);
    ASSERT_TRUE(slow.send("GET /liste HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (made < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(made, 1);
    Socket next("127.0.0.1", port);
    ASSERT_TRUE(next.send("GET /liste HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(made, 1) << "the second page was made while the first was still being sent";
    EXPECT_EQ(body_length(slow), 32u << 20);
    EXPECT_EQ(body_length(next), 32u << 20);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(server->peak_heavy_requests(), 1u);
    // Held or not, the text is compressed for a client that asks for it.
    Socket gzip("127.0.0.1", port);
    ASSERT_TRUE(gzip.send("GET /liste HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"));
    const std::string answer = gzip.read_response();
    EXPECT_NE(answer.find("Content-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_LT(answer.size(), 1u << 20);
    server->stop();
    server.reset();
  }
}

// Other devices (other loopback addresses here) cannot crowd out this PC:
// each address holds a few connections, making room among its own by
// closing the longest idle one, then a request head slower than the short
// deadline, and otherwise losing the new connection; together they leave the
// places kept for this PC, which is always answered. Each kind of crowding
// is logged once.
TEST_F(ServerTest, OtherDevicesCannotCrowdOutThisPc) {
  std::mutex mutex;
  std::vector<std::string> records;
  int sink = support::log::add_sink([&](const std::string& record) {
    std::lock_guard lock(mutex);
    records.push_back(record);
  });
  auto logged = [&](const std::string& word) {
    std::lock_guard lock(mutex);
    return std::count_if(records.begin(), records.end(),
                         [&](const std::string& r) { return r.find(word) != std::string::npos; });
  };
  web::ServerOptions options;
  options.max_connections = 12;
  options.reserved_own_connections = 4;  // other devices hold 8 at most
  options.max_connections_per_address = 3;
  options.request_head_timeout_when_short = std::chrono::milliseconds(300);
  options.keep_alive_timeout = std::chrono::seconds(60);
  start("127.0.0.1", options);
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  auto device = [&](const std::string& address) {
    return std::make_unique<Socket>("127.0.0.1", port, AF_INET, address);
  };
  auto owner_answered = [&] {
    Socket owner("127.0.0.1", port);
    owner.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    return owner.readable_within(std::chrono::seconds(5)) &&
           owner.read_response().find("remote=127.0.0.1") != std::string::npos;
  };

  // Kept-alive connections of one device: the fourth closes the longest idle.
  std::vector<std::unique_ptr<Socket>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(device("127.0.0.2"));
    if (!kept.back()->ok()) GTEST_SKIP() << "127.0.0.2 cannot be bound on this machine";
    kept.back()->send(request);
    ASSERT_NE(kept.back()->read_response().find("remote=127.0.0.2"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kept.push_back(device("127.0.0.2"));
  kept.back()->send(request);
  EXPECT_NE(kept.back()->read_response().find("remote=127.0.0.2"), std::string::npos);
  EXPECT_TRUE(kept[0]->closed_by_server(std::chrono::seconds(5)));
  EXPECT_FALSE(kept[1]->closed_by_server(std::chrono::milliseconds(50)));
  EXPECT_EQ(logged("127.0.0.2"), 1);

  // Slow heads of another device: a new connection finds no room while they
  // are young, and cuts the oldest once it is past the short deadline.
  std::vector<std::unique_ptr<Socket>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(device("127.0.0.3"));
    slow.back()->send("GET / HTTP/1.1\r\nX-Slow: a");
  }
  for (int i = 0; i < 200 && server->connection_threads() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // their heads have begun
  auto refused = device("127.0.0.3");
  refused->send(request);
  EXPECT_TRUE(refused->closed_by_server(std::chrono::seconds(5)));
  EXPECT_EQ(refused->read_response(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto late = device("127.0.0.3");
  late->send(request);
  EXPECT_NE(late->read_response().find("remote=127.0.0.3"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int cut = 0;
  for (auto& s : slow) cut += s->closed_by_server(std::chrono::milliseconds(10));
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(logged("127.0.0.3"), 1);
  EXPECT_TRUE(owner_answered());

  // Devices together: with their eight places taken, a ninth address
  // closes another device's idle connection before any slow head.
  std::vector<std::unique_ptr<Socket>> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(device("127.0.0.4"));
    more.back()->send("GET / HTTP/1.1\r\nX-Slow: a");
  }
  auto ninth = device("127.0.0.5");
  ninth->send(request);
  EXPECT_NE(ninth->read_response().find("remote=127.0.0.5"), std::string::npos);
  EXPECT_TRUE(kept[1]->closed_by_server(std::chrono::seconds(5)));
  for (auto& s : more) EXPECT_FALSE(s->closed_by_server(std::chrono::milliseconds(50)));
  EXPECT_EQ(logged("für andere Geräte belegt"), 1);
  EXPECT_TRUE(owner_answered());

  // This PC is not held to the cap of an address.
  std::vector<std::unique_ptr<Socket>> own;
  for (int i = 0; i < 4; ++i) {
    own.push_back(std::make_unique<Socket>("127.0.0.1", port));
    own.back()->send(request);
    EXPECT_NE(own.back()->read_response().find("remote=127.0.0.1"), std::string::npos);
  }
  for (auto& s : own) EXPECT_FALSE(s->closed_by_server(std::chrono::milliseconds(20)));
  EXPECT_EQ(logged("127.0.0.1"), 0);
  // Every place is taken now, and the other devices' connections are all
  // in their heads: another device makes room by cutting a slow one of them,
  // never by closing one of this PC's idle connections.
  for (Socket* s : {kept[2].get(), kept[3].get(), late.get(), ninth.get()}) s->send("GET / HTTP/1.1\r\nX-Slow: a");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto tenth = device("127.0.0.6");
  tenth->send(request);
  EXPECT_NE(tenth->read_response().find("remote=127.0.0.6"), std::string::npos);
  for (auto& s : own) EXPECT_FALSE(s->closed_by_server(std::chrono::milliseconds(20)));
  support::log::remove_sink(sink);
}

// A thread that cannot start closes its connection with one warning; the
// server goes on serving.
TEST_F(ServerTest, RefusedThreadStartClosesOnlyThatConnection) {
  std::mutex mutex;
  std::vector<std::string> records;
  int sink = support::log::add_sink([&](const std::string& record) {
    std::lock_guard lock(mutex);
    records.push_back(record);
  });
  std::atomic<int> refuse{1};
  web::ServerOptions options;
  options.start_thread = [&](std::function<void()> fn) {
    if (refuse-- > 0) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    std::thread(std::move(fn)).detach();
  };
  start("127.0.0.1", options);

  Socket refused("127.0.0.1", port);
  refused.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(refused.read_response(), "");
  Socket next("127.0.0.1", port);
  next.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(next.read_response().find("200 OK"), std::string::npos);
  EXPECT_TRUE(server->running());
  support::log::remove_sink(sink);

  std::lock_guard lock(mutex);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(" WARNING "), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("127.0.0.1"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("Resource temporarily unavailable"), std::string::npos) << records[0];
}

// An empty Host field reaches the application as empty (not as missing,
// which would count as addressed to the server); a body-less POST without
// length is answered at once as one with an empty body.
TEST_F(ServerTest, EmptyHostAndPostWithoutLength) {
  app.add_url_rule("/host", "host",
                   [](web::Request& r) { return web::text("[" + r.headers.get("Host").value_or("none") + "]"); });
  start();
  Socket s("127.0.0.1", port);
  s.send("GET /host HTTP/1.1\r\nHost: \r\n\r\n");
  EXPECT_EQ(body_of(s.read_response()), "[]");
  s.send("GET /host HTTP/1.1\r\nhost:\r\n\r\n");
  EXPECT_EQ(body_of(s.read_response()), "[]");
  s.send("GET /host HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(s.read_response()), "[none]");
  // The server's read time-out (30 s) is longer than the client's (20 s):
  // an answer proves the body was not waited for.
  s.send("POST /form HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = s.read_response();
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
  // The connection stays usable.
  s.send("GET /host HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(body_of(s.read_response()), "[a]");
}

// What the library refuses by itself goes through the application, whose
// request fault handler answers it; the connection closes after it. An
// error the application answers keeps its own page.
TEST_F(ServerTest, LibraryErrorsAreAnsweredByTheApplication) {
  app.config().max_content_length = 100;
  app.register_request_fault_handler([](const web::HTTPException& e) -> std::optional<web::Response> {
    const web::Request& r = web::request();
    const std::string method = e.code() == 414 ? r.method + " " : "";
    return web::text("Fehler " + std::to_string(e.code()) + " " + method + r.path + " " + r.host(), e.code());
  });
  app.add_url_rule("/missing", "missing", [](web::Request&) -> web::Response { web::abort(404); });
  start();
  struct Case {
    std::string request, status, body;
    bool closes;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "400", "Fehler 400 / 127.0.0.1:" + std::to_string(port), true},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", "400", "Fehler 400 /x h", true},
      {"TRACE /x HTTP/1.1\r\nHost: h\r\n\r\n", "400", "Fehler 400 /x h", true},
      // The method and host of a too long address still reach the application.
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "414", "Fehler 414 GET / h", true},
      {"POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       "400", "Fehler 400 /form h", true},
      {"POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n", "413",
       "Fehler 413 /form h", true},
      {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", "404", "", false},
  };
  for (const auto& c : cases) {
    Socket s("127.0.0.1", port);
    s.send(c.request);
    auto r = s.read_response();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + c.status) << c.request.substr(0, 40) << "\n" << r;
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(r), c.body) << r;
    }
    if (c.closes) {
      EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
      EXPECT_TRUE(s.closed_by_server(std::chrono::seconds(10)));
    } else {
      EXPECT_NE(body_of(r).find("Not Found"), std::string::npos) << r;
    }
  }
}

// A head that leaves open where its body ends, or whose lines peers would
// split differently, is answered at once with 400 and the connection closes:
// nothing runs and not a byte of a body is read. The same length named twice
// counts once, and a well framed request after a refused one is served.
TEST_F(ServerTest, AmbiguousFramingIsRefusedBeforeAnythingRuns) {
  using namespace std::string_literals;
  std::atomic<int> ran{0};
  std::mutex seen_mutex;
  std::string seen;
  app.register_request_fault_handler([](const web::HTTPException& e) -> std::optional<web::Response> {
    return web::text("Fehler " + std::to_string(e.code()), e.code());
  });
  app.add_url_rule("/merken", "merken",
                   [&](web::Request& r) {
                     ++ran;
                     std::lock_guard lock(seen_mutex);
                     seen = r.form.get("a", "-");
                     return web::text("gemerkt " + seen);
                   },
                   {"GET", "POST"});
  start();
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const Case refused[] = {
      {"two lengths",
       "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: 6\r\nContent-Length: 7\r\n\r\na=TWO1x"},
      {"two lengths in one field",
       "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: 6, 7\r\n\r\na=TWO1x"},
      {"negative length", "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: -5\r\n\r\na=TWO1"},
      {"signed length", "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: +6\r\n\r\na=TWO1"},
      {"empty length", "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: \r\n\r\na=TWO1"},
      {"length on a GET", "GET /merken HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {"chunked not last", "POST /merken HTTP/1.1\r\nHost: h\r\n" + form +
                               "Transfer-Encoding: chunked, identity\r\n\r\n6\r\na=TWO1\r\n0\r\n\r\n"},
      {"unknown coding", "POST /merken HTTP/1.1\r\nHost: h\r\n" + form +
                             "Transfer-Encoding: gzip, chunked\r\n\r\n6\r\na=TWO1\r\n0\r\n\r\n"},
      {"chunked twice", "POST /merken HTTP/1.1\r\nHost: h\r\n" + form +
                            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n6\r\na=TWO1\r\n0\r\n\r\n"},
      {"coding and length", "POST /merken HTTP/1.1\r\nHost: h\r\n" + form +
                                "Transfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n6\r\na=TWO1\r\n0\r\n\r\n"},
      {"coding over HTTP/1.0",
       "POST /merken HTTP/1.0\r\nHost: h\r\n" + form + "Transfer-Encoding: chunked\r\n\r\n6\r\na=TWO1\r\n0\r\n\r\n"},
      {"coding asking first",
       "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Transfer-Encoding: identity\r\nExpect: 100-continue\r\n\r\n"},
      {"bare LF everywhere", "POST /merken HTTP/1.1\nHost: h\n" + std::string("Content-Length: 6\n\na=TWO1")},
      {"bare LF in a field", "POST /merken HTTP/1.1\r\nHost: h\nContent-Length: 6\r\n\r\na=TWO1"},
      {"bare LF ending the head", "POST /merken HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\n\r\na=TWO1"},
      {"bare CR", "POST /merken HTTP/1.1\r\nHost: h\rContent-Length: 6\r\n\r\na=TWO1"},
      {"NUL in the path", "POST /mer\0ken HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\na=TWO1"s},
      {"NUL in a field", "GET /merken HTTP/1.1\r\nHost: h\r\nX-A: b\0c\r\n\r\n"s},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Socket s("127.0.0.1", port);
    ASSERT_TRUE(s.send(c.request));
    // The server waits 30 s for further bytes, the client 20 s for the answer.
    const std::string r = s.read_response();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 400") << r;
    EXPECT_EQ(body_of(r), "Fehler 400") << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
    EXPECT_TRUE(s.closed_by_server(std::chrono::seconds(10)));
  }
  EXPECT_EQ(ran.load(), 0);

  const Case served[] = {
      {"one length", "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: 6\r\n\r\na=TWO1"},
      {"the same length twice",
       "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: 6\r\ncontent-length: 06\r\n\r\na=TWO1"},
      {"the same length listed", "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: 6 , 6\r\n\r\na=TWO1"},
      {"chunked",
       "POST /merken HTTP/1.1\r\nHost: h\r\n" + form + "Transfer-Encoding: Chunked\r\n\r\n6\r\na=TWO1\r\n0\r\n\r\n"},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.what);
    Socket s("127.0.0.1", port);
    ASSERT_TRUE(s.send(c.request));
    const std::string r = s.read_response();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200") << r;
    EXPECT_EQ(body_of(r), "gemerkt TWO1") << r;
  }
  EXPECT_EQ(ran.load(), 4);
}

// Query and form values are UTF-8 with replacements; form values lose NUL.
TEST_F(ServerTest, QueryAndFormValuesAreDecodedAsUtf8) {
  app.add_url_rule("/echo", "echo",
                   [](web::Request& r) {
                     std::string out = "q=" + r.args.get("q", "-") + " f=" + r.form.get("f", "-");
                     for (const auto& [k, v] : r.form) out += " " + k + "=" + v;
                     return web::text(out);
                   },
                   {"GET", "POST"});
  start();
  Socket s("127.0.0.1", port);
  const std::string form = "f=M%FCller&n=Vor%00Nach&%FF=x";
  s.send(
      "POST /echo?q=%E2%82%00 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_EQ(body_of(s.read_response()),
            std::string("q=\xEF\xBF\xBD") + '\0' + " f=M\xEF\xBF\xBDller f=M\xEF\xBF\xBDller n=VorNach \xEF\xBF\xBD=x");

  const std::string boundary = "b0undary";
  const std::string multipart = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nM\xFCl" +
                                std::string(1, '\0') + "ler\r\n--" + boundary + "--\r\n";
  s.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(multipart.size()) + "\r\n\r\n" + multipart);
  EXPECT_EQ(body_of(s.read_response()), "q=- f=M\xEF\xBF\xBDller f=M\xEF\xBF\xBDller");
}

}  // namespace

// Plain GET and HEAD requests are answered by the server itself; every
// answer is byte for byte the one the library's request chain gives, and so
// is what the view sees of the request. Each case runs on one kept-alive
// connection against a server that sends every request the library's way.
TEST_F(ServerTest, PlainRequestsAnswerAsTheLibraryDoes) {
  const auto folder = std::filesystem::temp_directory_path() / ("norvelka-plain-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    std::ofstream(folder / "klein.css", std::ios::binary) << std::string(3000, 'a') << "\nbody{}\n";
    std::ofstream(folder / "gross.png", std::ios::binary) << std::string(200 * 1024, 'p');
    std::ofstream(folder / "leer.txt", std::ios::binary);
  }
  app.add_url_rule("/felder", "felder", [](web::Request& r) {
    std::string out =
        r.method + " " + r.path + " ?" + r.query_string + " " + r.remote_addr + " " + r.server_addr + "\n";
    for (const auto& [k, v] : r.headers)
      if (k != "REMOTE_PORT" && k != "LOCAL_PORT") out += k + "=" + v + "\n";
    for (const auto& [k, v] : r.args) out += "arg " + k + "=" + v + "\n";
    for (const auto& [k, v] : r.cookies) out += "cookie " + k + "=" + v + "\n";
    return web::text(out);
  });
  app.add_url_rule("/seite", "seite", [](web::Request&) {
    std::string html = "<!doctype html><title>Aufträge</title><ul>";
    for (int i = 0; i < 200; ++i) html += "<li>Auftrag " + std::to_string(i) + " – Gehäuse</li>";
    web::Response response = web::html(html + "</ul>");
    response.headers.set("X-Frame-Options", "DENY");
    response.headers.add("Set-Cookie", "a=1; Path=/");
    response.headers.add("Set-Cookie", "b=2; Path=/");
    return response;
  });
  app.add_url_rule("/liste", "liste", [](web::Request&) { return web::html(std::string(50000, 'x')); });
  app.set_endpoint_cost("liste", 1 << 20);
  app.add_url_rule("/status", "status", [](web::Request&) { return web::jsonify({{"db_connected", true}}); });
  app.add_url_rule("/weiter", "weiter", [](web::Request&) { return web::redirect("/seite"); });
  app.add_url_rule("/leer", "leer", [](web::Request&) { return web::Response("", 204); });
  app.add_url_rule("/fehlt", "fehlt", [](web::Request&) -> web::Response { web::abort(404); });
  app.add_url_rule("/kaputt", "kaputt", [](web::Request&) -> web::Response { throw std::runtime_error("kaputt"); });
  app.add_url_rule("/datei/<name>", "datei", [&](web::Request& r) {
    return web::send_file(folder / r.view_arg("name"), {.conditional = false});
  });
  web::ServerOptions options;
  options.keep_alive_max_count = 4;
  server = std::make_unique<web::Server>(app, options);
  const int direct = server->start("127.0.0.1", 0);
  options.plain_requests_direct = false;
  web::Server library(app, options);
  const int reference = library.start("127.0.0.1", 0);

  // Sends the requests one after the other on one connection and returns
  // every answer as it came, up to the connection's close.
  auto exchange = [](int port, const std::vector<std::string>& requests) {
    Socket s("127.0.0.1", port);
    std::string all;
    for (const auto& request : requests) {
      if (!s.send(request)) break;
      std::string answer;
      char buffer[8192];
      while (true) {
        const size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos) {
          const bool head = request.rfind("HEAD ", 0) == 0;
          const size_t cl = answer.find("Content-Length: ");
          const size_t length = head || cl == std::string::npos || cl > end ? 0 : std::stoul(answer.substr(cl + 16));
          if (answer.size() >= end + 4 + length) break;
        }
        const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
      all += answer + "\n----\n";
    }
    all += s.closed_by_server(std::chrono::seconds(1)) ? "[closed]" : "[open]";
    return all;
  };
  auto get = [](const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: laden.local\r\n" + fields + "\r\n";
  };
  auto head = [](const std::string& target, const std::string& fields = "") {
    return "HEAD " + target + " HTTP/1.1\r\nHost: laden.local\r\n" + fields + "\r\n";
  };
  const std::string browser =
      "User-Agent: Mozilla/5.0\r\nAccept: text/html,*/*;q=0.8\r\nAccept-Encoding: gzip, deflate, br\r\n"
      "Accept-Language: de-DE,de;q=0.9\r\nCookie: session=abc.def-ghi; theme=dunkel\r\nConnection: keep-alive\r\n";
  const std::vector<std::vector<std::string>> cases = {
      {get("/felder?q=Gr%C3%BC%C3%9Fe&x=1&x=2", browser), get("/felder", "x-eigenes:  Wert mit Leerzeichen \t\r\n"),
       get("/felder", "Zweimal: a\r\nzweimal: b\r\n"), get("/felder")},
      {get("/seite"), get("/seite", "Accept-Encoding: gzip\r\n"), get("/seite", "Accept-Encoding: br\r\n"),
       head("/seite", browser)},
      {get("/liste"), get("/liste", browser), head("/liste"), get("/status", browser)},
      {get("/status"), get("/weiter"), get("/leer"), get("/fehlt", browser), get("/kaputt")},
      {get("/datei/klein.css", browser), get("/datei/gross.png"), head("/datei/gross.png"), get("/datei/leer.txt")},
      {get("/datei/fehlt.txt"), get("/Gr%C3%BC%C3%9Fe"), get("/seite?x=%zz"), get("/felder", "Connection: close\r\n")},
      // Heads the library reads itself: an empty field, a percent sign in a
      // value, a range, an old protocol version, a bare line feed.
      {get("/felder", "Leer:\r\n"), get("/felder", "X-Pfad: a%20b\r\n"),
       get("/datei/gross.png", "Range: bytes=0-9\r\n"),
       "GET /felder HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n"},
      {"GET /felder HTTP/1.1\nHost: h\n\n"},
      {"OPTIONS /seite HTTP/1.1\r\nHost: h\r\n\r\n", get("/seite")},
  };
  for (const auto& requests : cases) {
    const std::string expected = exchange(reference, requests);
    EXPECT_EQ(exchange(direct, requests), expected) << requests.front();
    EXPECT_NE(expected.find("HTTP/1.1 "), std::string::npos) << expected;
  }
  library.stop();
  std::filesystem::remove_all(folder);
}
