// Shipping with a mail, seen from outside: the real program serves on
// loopback, its own mail server is "localhost" with STARTTLS on the aiosmtpd
// peer (trusted through NORVELKA_MAIL_TEST_CA), and POSTs carry the
// program's Origin. The order's status, events and flash and the mail that
// reached the peer are checked.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peers/smtp_peer.h"
#include "server_process.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using support::json::Value;

// Runs one test against two helpers, an SMTP peer and the server process, and reaches the server
// in two ways: forms go in over HTTP through post(), while rows are seeded and read back straight
// from the database file the server is using. SetUp starts the peer first, because the server
// needs its CA file at start and the test copies its mail settings into the database. An Answer
// with status 0 means the transfer itself failed.
struct Answer {
  long status = 0;
  std::string location;
};

// Redirects are not followed (curl's default), so the caller sees the 302 and its target. The form
// must arrive already URL-encoded.
Answer post(const std::string& url, const std::string& form, const std::string& origin) {
  Answer a;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, ("Origin: " + origin).c_str());
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Bypasses any proxy named in the environment, which could not reach this machine's loopback.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  // curl keeps the pointer without copying, so form must outlive the transfer; setting it also
  // turns the request into a POST.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form.c_str());
  // The unary plus turns the lambda into a plain function pointer, which a variadic call like this
  // needs. Returning less than s * n would make curl abort the transfer.
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* t) {
        static_cast<std::string*>(t)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return a;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &a.status);
  const char* location = nullptr;
  // curl resolves the Location header to an absolute URL, hence the comparison with server.url()
  // below. It stays null without a redirect, and the string belongs to the handle, so it is copied
  // before the handle is freed.
  curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
  if (location) a.location = location;
  return a;
}

class ShippingMailOutside : public ::testing::Test {
 protected:
  std::unique_ptr<peers::SmtpPeer> peer;
  fs::path data_dir;
  e2e::ServerProcess server;

  void SetUp() override {
    peer = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls"});
    ::setenv("NORVELKA_MAIL_TEST_CA", peer->ca_file().c_str(), 1);
    data_dir = e2e::temp_dir("norvelka-e2e-mail");
    server.start(data_dir);
    ::unsetenv("NORVELKA_MAIL_TEST_CA");
    // The variable is already unset here, so a skip does not leave it behind for later tests.
    // TearDown still runs after a skip.
    if (server.port() == 0) GTEST_SKIP() << "launcher missing or not started (port 5000 area busy?)";
  }
  void TearDown() override {
    server.stop();
    peer.reset();
    // With an error_code, a folder that cannot be removed does not throw and the test result
    // stands.
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

TEST_F(ShippingMailOutside, ShipWithTrackingMailAndAFailingAddress) {
  sql::Connection db(data_dir / "database.db");
  for (const auto& [key, value] : peer->mail_settings())
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
  db.execute("INSERT INTO customers (customer_number, name, email) VALUES (1, 'Anna <Beispiel>', 'anna@example.org')");
  const std::int64_t anna = db.last_insert_rowid();
  // The \n is a real line break inside the stored address, followed by what would be a second mail
  // header.
  db.execute(
      "INSERT INTO customers (customer_number, name, email) VALUES (2, 'Bert', 'bert@example.org\nBcc: x@evil.test')");
  const std::int64_t bert = db.last_insert_rowid();
  db.execute(
      "INSERT INTO orders (order_number, customer_id, status, shipping_method, shipping_provider) "
      "VALUES (7, ?, 'in_arbeit', 'versand', 'DHL')",
      {anna});
  const std::int64_t order7 = db.last_insert_rowid();
  db.execute(
      "INSERT INTO orders (order_number, customer_id, status, shipping_method, shipping_provider) "
      "VALUES (10, ?, 'in_arbeit', 'versand', 'DHL')",
      {bert});
  const std::int64_t order10 = db.last_insert_rowid();
  // The server has its own connection and cannot see these rows until they are committed.
  db.commit();

  // Decoded, the tracking number is "0034 5678" and back is "/kunden/", which returns as the
  // redirect target.
  Answer a = post(server.url("/auftraege/" + std::to_string(order7) + "/versenden"),
                  "send_mail=1&tracking_number=0034%205678&back=%2Fkunden%2F", origin());
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location, server.url("/kunden/"));
  auto row = db.query_one("SELECT status, tracking_number FROM orders WHERE id = ?", {order7});
  EXPECT_EQ((*row)["status"].as_text(), "versendet");
  EXPECT_EQ((*row)["tracking_number"].as_text(), "0034 5678");
  std::vector<std::string> events;
  for (const sql::Row& r :
       db.query("SELECT event_type FROM order_status_history WHERE order_id = ? ORDER BY id", {order7}))
    events.push_back(r["event_type"].as_text());
  EXPECT_EQ(events, (std::vector<std::string>{"shipped", "tracking_sent"}));
  auto flash = db.query_one("SELECT message FROM notifications ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(flash);
  EXPECT_EQ((*flash)["message"].as_text(), "A-0007 ist als versendet markiert und die Versandmail wurde gesendet.");
  const auto messages = peer->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["rcpt_tos"], Value::array({"anna@example.org"}));
  EXPECT_TRUE(messages[0]["tls"].get<bool>());
  const auto auths = peer->events("auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0]["password"], peers::SmtpPeer::PASSWORD);

  // A mail that cannot be sent does not undo the shipping: the order still becomes "versendet",
  // and the flash gives the reason.
  a = post(server.url("/auftraege/" + std::to_string(order10) + "/versenden"), "send_mail=1", origin());
  EXPECT_EQ(a.status, 302);
  row = db.query_one("SELECT status FROM orders WHERE id = ?", {order10});
  EXPECT_EQ((*row)["status"].as_text(), "versendet");
  flash = db.query_one("SELECT message FROM notifications ORDER BY id DESC LIMIT 1");
  EXPECT_EQ((*flash)["message"].as_text(),
            "A-0010 ist als versendet markiert, die Versandmail konnte aber nicht gesendet werden: Adresse oder "
            "Betreff enthält einen Zeilenumbruch.");
  // Still the one message from order 7, so nothing was delivered for order 10.
  EXPECT_EQ(peer->messages().size(), 1u);
}

}  // namespace
