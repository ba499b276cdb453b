// The real application served over HTTP on a free port with a fresh data
// folder, its pages opened in headless Chromium: they must render and log
// nothing to the browser console.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"
#include "sql/connection.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Starts one server for the whole suite and loads its pages in a newly launched Chromium each
// time, judging them by the dumped DOM and the console lines in the browser's log. The suite setup
// stays silent when something is missing, and the setup of each test then skips or fails on it.
// Requests a browser would not send, with a forged Host or Origin, go through a plain socket
// instead. Rows one test adds stay visible to the tests after it.
const char* CHROMIUM = "/usr/bin/chromium";

using e2e::temp_dir;

class PagesTest : public ::testing::Test {
 protected:
  static inline e2e::ServerProcess process;
  // Remains 0 when the suite setup returned early, which SetUp reports as a server that did not
  // start.
  static inline int port = 0;
  static inline fs::path data_dir;
  static inline fs::path profiles;

  // Returns without a failure when the server variable or Chromium is missing, leaving SetUp to
  // report it for each test.
  static void SetUpTestSuite() {
    if (!std::getenv("NORVELKA_TEST_SERVER") || !fs::exists(CHROMIUM)) return;
    data_dir = temp_dir("norvelka-e2e-daten");
    profiles = temp_dir("norvelka-e2e-chromium");
    process.start(data_dir);
    port = process.port();
  }

  static void TearDownTestSuite() {
    // The server is stopped before its data folder is deleted beneath it.
    process.stop();
    std::error_code ec;
    if (!data_dir.empty()) fs::remove_all(data_dir, ec);
    if (!profiles.empty()) fs::remove_all(profiles, ec);
  }

  void SetUp() override {
    // Comes before the assertions: without Chromium the suite setup never started a server, and
    // the port check would fail instead of skipping.
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    ASSERT_NE(std::getenv("NORVELKA_TEST_SERVER"), nullptr);
    ASSERT_GT(port, 0) << "Testserver nicht gestartet";
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  struct Page {
    std::string dom;
    std::vector<std::string> console;
  };

  // Opens a page in a fresh headless Chromium and gives its DOM after the
  // scripts ran, and every browser-console message.
  Page open(const std::string& path) {
    // Gives every launch its own profile folder (1, 2, 3 and so on), so no cache, cookie or
    // profile lock carries over from an earlier page.
    static int run = 0;
    const fs::path profile = profiles / std::to_string(++run);
    // --dump-dom prints the finished DOM to stdout while --enable-logging=stderr sends console
    // messages to stderr, which keeps the two apart. The virtual time budget lets page timers run
    // for up to 5000 ms of simulated time before the dump; the 90 seconds limit the real run.
    const auto result =
        support::process::run({CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                               "--no-first-run", "--disable-background-networking", "--disable-component-update",
                               "--disable-sync", "--user-data-dir=" + profile.string(), "--enable-logging=stderr",
                               "--v=0", "--virtual-time-budget=5000", "--dump-dom", url(path)},
                              {.timeout = std::chrono::seconds(90)});
    EXPECT_TRUE(result.ok()) << result.err;
    Page page{result.out, {}};
    std::istringstream err(result.err);
    // Chromium logs much else to stderr; only lines tagged :CONSOLE come from the page.
    for (std::string line; std::getline(err, line);)
      if (line.find(":CONSOLE") != std::string::npos) page.console.push_back(line);
    return page;
  }

  // One raw HTTP request; the whole answer.
  std::string raw_request(const std::string& request) const {
    // Reads until the server closes the connection, so each request must carry "Connection: close"
    // or the loop would wait on. If the connection fails, the answer stays empty and the callers'
    // status checks fail.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      (void)!write(fd, request.data(), request.size());
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
  }
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(PagesTest, StartPageRendersWithoutConsoleErrors) {
  const Page page = open("/");
  EXPECT_TRUE(has(page.dom, "<title>Start · Norvelka</title>")) << page.dom;
  EXPECT_TRUE(has(page.dom, "Hauptnavigation"));
  EXPECT_FALSE(has(page.dom, "Datenbank ist gerade nicht erreichbar"));
  // front() is evaluated only when the check fails, that is, when there is at least one line. The
  // same holds for the other tests.
  EXPECT_TRUE(page.console.empty()) << page.console.front();
}

TEST_F(PagesTest, ErrorPageRendersWithoutConsoleErrors) {
  const Page page = open("/gibt-es-nicht");
  EXPECT_TRUE(has(page.dom, "<h1>Seite nicht gefunden</h1>")) << page.dom;
  EXPECT_TRUE(has(page.dom, "Fehler 404"));
  EXPECT_TRUE(page.console.empty()) << page.console.front();
}

TEST_F(PagesTest, NotificationsPageRendersWithoutConsoleErrors) {
  const Page page = open("/meldungen");
  EXPECT_TRUE(has(page.dom, "Keine Meldungen")) << page.dom;
  EXPECT_TRUE(page.console.empty()) << page.console.front();
}

TEST_F(PagesTest, StatusApiAndRefusals) {
  // Chromium wraps the JSON in a small HTML document, so the body is searched for, not compared as
  // a whole.
  EXPECT_TRUE(has(open("/api/status").dom, "{\"db_connected\":true}"));
  EXPECT_TRUE(has(open("/api/gibt-es-nicht").dom, "{\"error\":\"Seite nicht gefunden\"}"));

  const std::string foreign_host = raw_request("GET / HTTP/1.1\r\nHost: evil.tld\r\nConnection: close\r\n\r\n");
  // rfind with position 0 makes this a test of the status line's beginning.
  EXPECT_EQ(foreign_host.rfind("HTTP/1.1 400", 0), 0u) << foreign_host;
  EXPECT_TRUE(has(foreign_host, "Unbekannte Adresse."));
  EXPECT_TRUE(has(foreign_host, "X-Content-Type-Options: nosniff"));

  const std::string host = "127.0.0.1:" + std::to_string(port);
  // The Host is correct here and only the Origin is foreign, so the 403 comes from the origin
  // check.
  const std::string foreign_origin =
      raw_request("POST /api/notifications/read HTTP/1.1\r\nHost: " + host +
                  "\r\nOrigin: http://evil.tld\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign_origin.rfind("HTTP/1.1 403", 0), 0u) << foreign_origin;
  EXPECT_TRUE(has(foreign_origin, "Anfrage abgelehnt"));
  EXPECT_TRUE(has(foreign_origin, "X-Content-Type-Options: nosniff"));

  // The same request with the server's own origin gets 200, which shows that the origin alone made
  // the difference above.
  const std::string own = raw_request("POST /api/notifications/read HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                                      host + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(own.rfind("HTTP/1.1 200", 0), 0u) << own;
}

TEST_F(PagesTest, OrderListAndOrderPageRenderWithoutConsoleErrors) {
  // Declared outside the block so the id outlives the connection, which closes before the browser
  // asks for the page.
  std::int64_t order = 0;
  {
    sql::Connection db(data_dir / "database.db");
    db.execute("INSERT INTO customers (customer_number, name) VALUES (1, 'Anna')");
    const std::int64_t anna = db.last_insert_rowid();
    db.execute(
        "INSERT INTO orders (order_number, customer_id, status, stripe_paid_at, shipping_cost) "
        "VALUES (7, ?, 'in_arbeit', '2026-01-02 10:00:00', 4.9)",
        {anna});
    order = db.last_insert_rowid();
    db.execute("INSERT INTO order_items (order_id, description, price_suggestion) VALUES (?, 'Vase', 20)", {order});
    // Covers history entries the page must survive: a refund with an amount (12.5 appears as 12,50
    // €), a refund whose metadata is not JSON, and an unknown event type, which is shown under its
    // raw name.
    db.execute(
        "INSERT INTO order_status_history (order_id, event_type, new_status, metadata_json) VALUES "
        "(?, 'status_reset', 'in_arbeit', NULL), (?, 'stripe_refund', NULL, '{\"amount\": 12.5}'), "
        "(?, 'stripe_refund', NULL, 'kaputt'), (?, 'eigenes_ereignis', NULL, NULL)",
        {order, order, order, order});
    db.commit();
  }
  // The search word occurs only in the item's description, so the order is found through its
  // parts.
  Page page = open("/auftraege/?q=Vase");
  EXPECT_TRUE(has(page.dom, "A-0007")) << page.dom;
  EXPECT_TRUE(has(page.dom, "Bezahlt"));
  EXPECT_TRUE(page.console.empty()) << page.console.front();

  page = open("/auftraege/" + std::to_string(order));
  EXPECT_TRUE(has(page.dom, "A-0007 · Vase")) << page.dom;
  EXPECT_TRUE(has(page.dom, "Status zurückgesetzt auf „In Fertigung“"));
  EXPECT_TRUE(has(page.dom, "Über Stripe erstattet (12,50 €)"));
  EXPECT_TRUE(has(page.dom, "eigenes_ereignis"));
  EXPECT_TRUE(page.console.empty()) << page.console.front();
}

}  // namespace
