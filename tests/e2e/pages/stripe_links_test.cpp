// The real program started with NORVELKA_STRIPE_API_BASE pointing at the
// loopback provider double: standalone payment links made, checked and
// recorded over HTTP, and the secret key never written to a file in clear.

#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "browser.h"
#include "cookie_jar.h"
#include "peers/stripe_double.h"
#include "server_test.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;

// Drives payment links from both sides: the tests act on the server over HTTP or in Chromium, then
// look at the requests the provider double received and at the database. The server learns the
// double's address at start, but the key reaches it later through store_key(), so a test can also
// run without one. post() and get() share the cookie jar, which carries the session from one
// request to the next, and post() returns the list page where messages and links are checked.
class StripeLinksE2E : public e2e::ServerTest {
 protected:
  // Being a member, the double is constructed before SetUp runs, so peer.base() is ready when the
  // server starts.
  test_peers::StripeDouble peer{"sk_test_e2eGeheimerSchluessel0123"};
  e2e::CookieJar cookies;

  void SetUp() override { start_server("norvelka-e2e-zahlungslinks", {{"NORVELKA_STRIPE_API_BASE", peer.base()}}); }

  // Writes to the database of the running server, which uses the key from the next request on
  // without a restart.
  void store_key() {
    sql::Connection db(data_dir / "database.db");
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('stripe_secret_key', ?)", {peer.key()});
    db.commit();
  }
  // Posts the form and answers the list page after the redirect.
  std::string post(const std::string& path, const httplib::Params& form = {}) {
    httplib::Client http("127.0.0.1", process.port());
    // A recorded payment prints its receipt within the request; the first
    // print starts the browser, which takes a while on a busy machine.
    http.set_read_timeout(std::chrono::seconds(90));
    httplib::Headers headers = cookies.header();
    headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(process.port()));
    auto result = http.Post(path.c_str(), headers, form);
    // EXPECT rather than ASSERT, since ASSERT macros need a function returning void. The empty
    // string returned on failure then fails the caller's search for text as well.
    EXPECT_TRUE(result) << path;
    if (!result) return {};
    // httplib does not follow redirects unless told to, so the 302 itself can be checked.
    EXPECT_EQ(result->status, 302) << path;
    // Must come before get(), which sends the cookies set by this answer.
    cookies.keep(result);
    return get("/zahlungslinks/");
  }
  std::string get(const std::string& path) {
    httplib::Client http("127.0.0.1", process.port());
    auto result = http.Get(path.c_str(), cookies.header());
    EXPECT_TRUE(result) << path;
    if (!result) return {};
    EXPECT_EQ(result->status, 200) << path;
    cookies.keep(result);
    return result->body;
  }
};

TEST_F(StripeLinksE2E, LinkMadeCheckedAndRecordedThroughTheLoopbackProvider) {
  // No key is stored yet: the request is refused with a hint, and the double sees no traffic.
  std::string page = post("/zahlungslinks/erstellen", {{"item_description", "Vase"}, {"item_amount", "19,99"}});
  EXPECT_NE(page.find("Stripe ist nicht eingerichtet (Einstellungen -&gt; Zahlungen &amp; Ausgaben)."),
            std::string::npos);
  EXPECT_TRUE(peer.requests().empty());

  store_key();
  // Params is a multimap that keeps equal keys in insertion order, so the nth description belongs
  // to the nth amount. Of the four rows, the one without a description and the one without an
  // amount are dropped, which leaves two prices. A blank name and an empty e-mail do not block the
  // link.
  page = post("/zahlungslinks/erstellen", {{"item_description", "Vase"},
                                           {"item_amount", "19,99"},
                                           {"item_description", "Untersetzer"},
                                           {"item_amount", "2,67"},
                                           {"item_description", ""},
                                           {"item_amount", "5"},
                                           {"item_description", "Ohne Betrag"},
                                           {"item_amount", ""},
                                           {"customer_name", " "},
                                           {"customer_email", ""}});
  EXPECT_NE(page.find("Zahlungslink wurde erstellt."), std::string::npos);
  const auto prices = peer.requests_to("POST", "/v1/prices");
  ASSERT_EQ(prices.size(), 2u);
  // Amounts go to the provider in whole cents: "19,99" becomes 1999 and "2,67" becomes 267.
  EXPECT_EQ(prices[0].param("unit_amount"), "1999");
  EXPECT_EQ(prices[1].param("unit_amount"), "267");
  for (const auto& request : peer.requests()) {
    EXPECT_EQ(request.authorization, "Bearer " + peer.key());
    EXPECT_EQ(request.version, "2026-08-26.dahlia");
  }
  ASSERT_EQ(peer.link_ids().size(), 1u);
  const std::string link = peer.link_ids()[0];
  EXPECT_NE(page.find(peer.link(link)["url"].get<std::string>()), std::string::npos);
  EXPECT_NE(page.find("data:image/png;base64,"), std::string::npos);

  // The data folder is new, so the first link has id 1.
  page = post("/zahlungslinks/1/pruefen");
  EXPECT_NE(page.find("Noch keine Zahlung eingegangen."), std::string::npos);

  test_peers::StripePayment payment;
  payment.fee = 59;
  // Paying changes the double alone; the server finds out at the next check, which records the
  // payment and switches the link off at the provider.
  peer.pay_link(link, payment);
  page = post("/zahlungslinks/1/pruefen");
  EXPECT_NE(page.find("Zahlung eingegangen - Link wurde deaktiviert."), std::string::npos);
  EXPECT_EQ(peer.link(link)["active"], false);
  {
    sql::Connection db(data_dir / "database.db");
    const auto paid = db.query_one("SELECT payment_number, amount, fee_amount, description FROM payments");
    ASSERT_TRUE(paid);
    EXPECT_TRUE((*paid)["payment_number"].as_text().starts_with("PAY-"));
    // 1999 + 267 = 2266 cents, so 22.66. The comparison is exact, so a rounding residue from
    // adding the two amounts as doubles would fail it.
    EXPECT_EQ((*paid)["amount"].as_double(), 22.66);
    EXPECT_EQ((*paid)["fee_amount"].as_double(), 0.59);
    EXPECT_EQ((*paid)["description"].as_text(), "Vase, Untersetzer");
    // The fee of 59 cents is booked twice, on the payment and as an expense of its own.
    EXPECT_EQ(db.scalar("SELECT amount FROM expenses WHERE expense_type = 'stripe_fee'").as_double(), 0.59);
  }

  // Emptied so that the check below speaks for this request alone: a link already switched off is
  // answered without asking the provider.
  peer.clear_requests();
  page = post("/zahlungslinks/1/pruefen");
  EXPECT_NE(page.find("Zahlungslink ist bereits deaktiviert."), std::string::npos);
  EXPECT_TRUE(peer.requests().empty());

  // The key is in no file of the data folder but the database.
  for (const auto& entry : fs::recursive_directory_iterator(data_dir)) {
    // The prefix also covers the side files SQLite puts next to the database, such as
    // database.db-wal, which can hold the same key.
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with("database.db")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(peer.key()), std::string::npos) << entry.path();
  }
}

// A refused link comes back as typed: the shop types two rows (the second
// added with "Weitere Position") with a name and an e-mail, one amount is
// unreadable; the page names that row and shows every row, the name and the
// e-mail again, and nothing went to the provider.
TEST_F(StripeLinksE2E, RefusedLinkNamesTheRowAndShowsTheFormAsTyped) {
  if (!std::filesystem::exists(e2e::CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
  // With a key in place, the refusal can come from the unreadable amount and not from missing
  // setup.
  store_key();
  use_profile("norvelka-e2e-zahlungslinks-chromium");
  e2e::Browser browser(profile);
  browser.open(process.url("/zahlungslinks/"));
  // Adds the second row first; without it, index 1 in the script below would find no element.
  browser.evaluate("document.getElementById('pl-add-item').click()");
  browser.submit(R"JS(
    var set = function (selector, index, value) { document.querySelectorAll(selector)[index].value = value; };
    set("input[name=item_description]", 0, "Vase");
    set("input[name=item_amount]", 0, "12,5");
    set("input[name=item_description]", 1, "Kleinteil");
    set("input[name=item_amount]", 1, "abc");
    document.getElementById("pl-name").value = "Hans";
    document.getElementById("pl-email").value = "hans@example.org";
    document.querySelector("form[action='/zahlungslinks/erstellen']").requestSubmit();
  )JS");
  EXPECT_NE(browser.evaluate("document.body.textContent")
                .get<std::string>()
                .find("Position „Kleinteil“: Bitte den Betrag als Zahl angeben, z. B. 12,50."),
            std::string::npos);
  // Returns the values in document order, so each comparison checks the number of rows and their
  // order along with the text.
  const auto values = [&](const std::string& name) {
    return browser.evaluate("Array.from(document.querySelectorAll('input[name=" + name +
                            "]')).map(function (i) { return i.value; })");
  };
  EXPECT_EQ(values("item_description"), nlohmann::json({"Vase", "Kleinteil"}));
  EXPECT_EQ(values("item_amount"), nlohmann::json({"12,5", "abc"}));
  EXPECT_EQ(values("customer_name"), nlohmann::json({"Hans"}));
  EXPECT_EQ(values("customer_email"), nlohmann::json({"hans@example.org"}));
  EXPECT_TRUE(peer.requests().empty());
  sql::Connection db(data_dir / "database.db");
  // Nothing was stored locally either, so a refused form leaves no half-made link behind.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM standalone_payment_links").as_int(), 0);
}

}  // namespace
