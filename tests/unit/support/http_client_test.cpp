// The outbound HTTP client against a web server on this machine: the body
// cap (announced and chunked), the time limit, the header callback, the
// address check on the first connection and after a redirect, redirects
// followed or handed back, methods and headers, and a session that keeps
// its connection.

#include "support/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_server.h"

namespace {

namespace http = support::http;
using http::Failure;

constexpr std::size_t BIG = 1000;

std::string address_text(const sockaddr& address) {
  if (address.sa_family != AF_INET) return "?";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  return text;
}

// One server serves the whole suite, so its state is static and the handlers need no captures.
// Each handler stands for one kind of answer, and the tests choose between them by path. The
// server starts only after all handlers are registered.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test_support::LoopbackServer();
    auto& s = server_->server;
    s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content("hello", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(BIG, 'x'), "text/plain");
    });
    s.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the offset reached so far. Offsets 0 to 900 send 100
      // bytes each, and at 1000 it reports the end. That makes the same 1000 bytes as /big, but
      // with no length announced, so the client can notice the excess only while it receives.
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        const std::string piece(100, 'y');
        if (offset < BIG) return sink.write(piece.data(), piece.size());
        sink.done();
        return true;
      });
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Ten times the 300 ms that the time limit case allows, so the answer cannot arrive first.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      res.set_content("late", "text/plain");
    });
    // Holds its answer until the test lets it go (or a minute has passed).
    s.Get("/hold", [](const httplib::Request&, httplib::Response& res) {
      // Tells the stop test that a request has reached the server and is now waiting.
      ++held_;
      for (int i = 0; i < 1200 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      res.set_content("late", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/small"); });
    // 127.0.0.2 is a loopback address no server listens on.
    s.Get("/redirect-away", [](const httplib::Request&, httplib::Response& res) {
      // The port is read when the request arrives, after the server has started.
      res.set_redirect("http://127.0.0.2:" + std::to_string(server_->port()) + "/small");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("X-Key") + " " + req.body, "text/plain");
    });
    server_->start();
  }
  static void TearDownTestSuite() {
    // Must come before the delete: a handler still waiting in /hold sees the flag at its next 50
    // ms check and returns, rather than sitting out its minute.
    released_ = true;
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path) { return server_->base() + path; }

  static test_support::LoopbackServer* server_;
  // Atomic because the handlers run on the server's threads while the tests read or set these from
  // their own.
  static std::atomic<int> held_;
  static std::atomic<bool> released_;
};
test_support::LoopbackServer* HttpClient::server_ = nullptr;
std::atomic<int> HttpClient::held_{0};
std::atomic<bool> HttpClient::released_{false};

// One request and its expected outcome. An empty adjust leaves the request at its defaults; body
// is compared only when no failure is expected.
struct Case {
  const char* name;
  const char* path;
  std::function<void(http::Request&)> adjust;
  Failure failure;
  long status;
  std::string body;
};

TEST_F(HttpClient, AnswersAndTheirLimits) {
  // The status survives some failures: a body over the cap still reports 200, since the head had
  // arrived, and a redirect to a refused address reports the 302 that led there. It is 0 where no
  // head was received, as with a timeout or an address refused at the start.
  const std::vector<Case> cases = {
      {"plain get", "/small", {}, Failure::none, 200, "hello"},
      {"body exactly at the cap", "/big", [](http::Request& r) { r.max_body_bytes = BIG; }, Failure::none, 200,
       std::string(BIG, 'x')},
      {"announced body over the cap", "/big", [](http::Request& r) { r.max_body_bytes = BIG - 1; }, Failure::too_large,
       200, ""},
      {"chunked body over the cap", "/big-chunked", [](http::Request& r) { r.max_body_bytes = BIG - 1; },
       Failure::too_large, 200, ""},
      {"whole time limit", "/slow", [](http::Request& r) { r.total_timeout = std::chrono::milliseconds(300); },
       Failure::timed_out, 0, ""},
      {"error status kept as an answer", "/missing", {}, Failure::none, 404, "no"},
      {"error status as a failure", "/missing", [](http::Request& r) { r.fail_on_error = true; }, Failure::http_error,
       404, ""},
      {"redirect handed back", "/redirect", {}, Failure::none, 302, ""},
      {"redirect followed", "/redirect",
       [](http::Request& r) {
         r.follow_redirects = true;
         r.max_redirects = 3;
       },
       Failure::none, 200, "hello"},
      {"address refused", "/small", [](http::Request& r) { r.allow_address = [](const sockaddr&) { return false; }; },
       Failure::refused_address, 0, ""},
      {"redirect to a refused address", "/redirect-away",
       [](http::Request& r) {
         r.follow_redirects = true;
         r.max_redirects = 3;
         // Allows the first connection and refuses the second, to 127.0.0.2. The failure therefore
         // shows that the check is repeated for the redirect's target.
         r.allow_address = [](const sockaddr& a) { return address_text(a) == "127.0.0.1"; };
       },
       Failure::refused_address, 302, ""},
      {"protocol not allowed", "/small", [](http::Request& r) { r.protocols = "https"; }, Failure::other, 0, ""},
      {"post with headers", "/echo",
       [](http::Request& r) {
         r.method = http::Method::post;
         r.headers = {"X-Key: k1"};
         r.body = "a=1&b=%C3%A4";
       },
       Failure::none, 200, "POST k1 a=1&b=%C3%A4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.url = url(c.path);
    // Calling an empty std::function would throw, so rows with {} are skipped here.
    if (c.adjust) c.adjust(request);
    const http::Response r = http::perform(request);
    EXPECT_EQ(r.failure, c.failure);
    // ok() follows the failure alone and not the status: a 404 without fail_on_error counts as ok.
    EXPECT_EQ(r.ok(), c.failure == Failure::none);
    EXPECT_EQ(r.status, c.status);
    if (c.failure == Failure::none) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_FALSE(r.error_text.empty());
    }
  }
}

TEST_F(HttpClient, NamesTheRedirectTargetAndTheRefusedAddress) {
  http::Request request;
  request.url = url("/redirect");
  // The server names the target as "/small"; the client hands it back as an absolute URL.
  EXPECT_EQ(http::perform(request).redirect_url, url("/small"));

  request.url = url("/redirect-away");
  request.follow_redirects = true;
  request.max_redirects = 3;
  std::vector<std::string> asked;
  // Records each address before deciding on it, so the list also holds the refused one and shows
  // the order of the checks.
  request.allow_address = [&asked](const sockaddr& a) {
    asked.push_back(address_text(a));
    return asked.back() == "127.0.0.1";
  };
  const http::Response r = http::perform(request);
  // An assertion that ends the test, because the next line dereferences the value.
  ASSERT_TRUE(r.refused_address);
  EXPECT_EQ(address_text(reinterpret_cast<const sockaddr&>(*r.refused_address)), "127.0.0.2");
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

TEST_F(HttpClient, HeaderCallbackSeesEveryLineAndMayEndTheTransfer) {
  std::vector<std::string> lines;
  http::Request request;
  request.url = url("/small");
  // Lines arrive with their CRLF, and the status line comes first, which is why the comparisons
  // below include "\r\n" and look at the front.
  request.on_header = [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  http::Response r = http::perform(request);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Test: yes\r\n"), lines.end());
  // The server sent "X-Test"; the lookup finds it under another case.
  ASSERT_NE(r.head.field("x-test"), nullptr);
  EXPECT_EQ(*r.head.field("x-test"), "yes");
  EXPECT_EQ(r.head.reason, "OK");

  // Returns false at the X-Test line only. The transfer ends within the head, so no body may have
  // been collected.
  request.on_header = [](std::string_view line) { return line.rfind("X-Test", 0) != 0; };
  r = http::perform(request);
  EXPECT_EQ(r.failure, Failure::aborted);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpClient, BodySinkGetsTheHeadAndItsExceptionsComeBack) {
  http::Request request;
  request.url = url("/small");
  std::string seen;
  request.on_body = [&seen](const http::Head& head, std::string_view piece) {
    // Assigns rather than appends, so the test relies on the five bytes of "hello" arriving in one
    // piece. The head must already be complete when the sink is called, since its status and
    // content type are read here.
    seen = std::to_string(head.status) + " " + *head.field("content-type") + " " + std::string(piece);
    return true;
  };
  http::Response r = http::perform(request);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(seen, "200 text/plain hello");
  // What goes to the sink is not collected in the response as well.
  EXPECT_TRUE(r.body.empty());

  request.on_body = [](const http::Head&, std::string_view) { return false; };
  EXPECT_EQ(http::perform(request).failure, Failure::aborted);

  // The return type is spelled out because a lambda that only throws would be deduced as void. The
  // exception has to come out of perform with its own type, not turned into a failure value.
  request.on_body = [](const http::Head&, std::string_view) -> bool { throw std::logic_error("stop"); };
  EXPECT_THROW(http::perform(request), std::logic_error);
}

TEST_F(HttpClient, SessionKeepsItsConnection) {
  std::atomic<int> connections{0};
  http::Request request;
  request.url = url("/small");
  // The address callback runs once per new connection, so counting its calls counts connections.
  // Three requests through one session must leave the count at 1.
  request.allow_address = [&connections](const sockaddr&) {
    ++connections;
    return true;
  };
  http::Session session;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(session.perform(request).body, "hello");
  EXPECT_EQ(connections.load(), 1);
  // A later request with other limits does not inherit the earlier ones.
  request.max_body_bytes = 1;
  EXPECT_EQ(session.perform(request).failure, Failure::too_large);
  // Zero does not mean a cap of zero bytes: the five-byte body passes again, on the same session
  // that has just refused it.
  request.max_body_bytes = 0;
  EXPECT_TRUE(session.perform(request).ok());
}

// A raised stop signal ends a transfer that waits on a silent server, and
// one begun after it was raised.
TEST_F(HttpClient, TheStopSignalEndsTheTransfer) {
  support::StopSignal stop;
  http::Request request;
  request.url = url("/hold");
  request.stop = &stop;
  std::thread raise([&stop] {
    // Waits until the server holds the request, so the signal meets a transfer under way. It gives
    // up after 600 × 50 ms = 30 s and raises the signal anyway, which stays below the 40 s checked
    // below and the server's minute.
    for (int i = 0; i < 600 && held_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request();
  });
  const auto start = std::chrono::steady_clock::now();
  const http::Response r = http::perform(request);
  // The thread refers to the local stop signal and must have ended before the test returns. A
  // std::thread destroyed while still joinable would end the program.
  raise.join();
  EXPECT_EQ(r.failure, Failure::stopped);
  // Generous: the server holds its answer for a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  // The signal is still raised. /small answers at once, so only the signal can explain a failure
  // here.
  request.url = url("/small");
  const http::Response unbegun = http::perform(request);
  EXPECT_EQ(unbegun.failure, Failure::stopped);
  EXPECT_NE(unbegun.curl_code, 0);  // a failed transfer to callers that read the code
  // Without a signal the same request goes through.
  request.stop = nullptr;
  EXPECT_TRUE(http::perform(request).ok());
}

TEST(HttpEscape, EncodesForAQueryOrAFormBody) {
  // A space becomes %20 and not "+", the slash is escaped too, and "ä" is encoded as its two UTF-8
  // bytes.
  EXPECT_EQ(http::escape("a b&c=ä/"), "a%20b%26c%3D%C3%A4%2F");
  EXPECT_EQ(http::escape(""), "");
}

}  // namespace
