// Standalone payment links through the test client against the loopback
// provider double: the form rows, creation, the payment check, the switch-off
// by hand, two checks at once and a failing receipt.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/db/connection.h"
#include "app/payments/fees.h"
#include "app/payments/links.h"
#include "app/payments/receipts.h"
#include "app/stripe_client.h"
#include "common/test_app.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "support/log.h"

namespace {

namespace sc = app::stripe_client;
using Json = nlohmann::json;
using test_peers::StripeDouble;

// Kept in its HTML-escaped form (-&gt;, &amp;) because the tests search the raw page body, not
// rendered text.
const std::string NOT_CONFIGURED = "Stripe ist nicht eingerichtet (Einstellungen -&gt; Zahlungen &amp; Ausgaben).";

// Tests drive the app through HTTP requests and inspect the outcome from two sides: the database
// through a connection of their own, and the requests that the provider double has logged.
// Settings and rows written through that connection have to be committed before the next request,
// or the app's connection would not see them.
class PaymentLinks : public test_common::TestApp {
 protected:
  PaymentLinks() : TestApp("payment-links") {}

  StripeDouble peer;
  // A pointer because the connection can be opened only once TestApp::SetUp has run, and has to be
  // closed before TestApp::TearDown.
  std::unique_ptr<sql::Connection> db;
  // Goes into the expected payment numbers and into the name of the per-year counter setting.
  std::string year = support::format_local_now("%Y");

  void SetUp() override {
    // Expected dates such as paid_at are local dates, so the zone is pinned; tzset makes the C
    // library pick up the changed variable.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    TestApp::SetUp();
    sc::set_api_base(peer.base());
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    app::db::set_setting(*db, "setup_completed", "1");
    db->commit();
  }
  void TearDown() override {
    // The API base and the receipt maker are set through free functions and outlive the fixture
    // object, so both go back to their defaults here, whether or not the test replaced the receipt
    // maker.
    sc::set_api_base(std::string(sc::DEFAULT_API_BASE));
    app::payments::set_receipt_maker(nullptr);
    db.reset();
    TestApp::TearDown();
  }

  // Not part of SetUp, so that a test can also run without a key. The key is the one the double
  // reports as its own, which lets tests compare the Authorization header.
  void set_key() {
    app::db::set_setting(*db, sc::STRIPE_SECRET_KEY_SETTING, peer.key());
    db->commit();
  }
  // Posts and answers the list page that follows, with its flashed messages.
  std::string post(const std::string& path, web::MultiDict form = {}) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    const auto answer = client->open(r);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The list page is fetched whatever the redirect target was, and this fetch uses up
    // the flashed messages: a second GET no longer shows them.
    EXPECT_EQ(answer.status, 302) << path;
    return client->get("/zahlungslinks/").data();
  }
  // Repeats the two item fields once per row, as the page's form does. The vectors may differ in
  // length on purpose; pairing descriptions with amounts is left to the app. Name and e-mail are
  // sent even when empty, which the app stores as NULL.
  static web::MultiDict rows(const std::vector<std::string>& descriptions, const std::vector<std::string>& amounts,
                             const std::string& name = "", const std::string& email = "") {
    web::MultiDict form;
    for (const auto& d : descriptions) form.add("item_description", d);
    for (const auto& a : amounts) form.add("item_amount", a);
    form.add("customer_name", name);
    form.add("customer_email", email);
    return form;
  }
  // The table name is concatenated because SQL cannot bind an identifier as a parameter; callers
  // pass literals.
  std::int64_t count(const std::string& table) { return db->scalar("SELECT COUNT(*) FROM " + table).as_int(); }
  // The id has to exist, as the query result is dereferenced unchecked. Each call queries again,
  // so it shows what a request has changed since the last call.
  sql::Row link_row(std::int64_t id) {
    return *db->query_one("SELECT * FROM standalone_payment_links WHERE id = ?", {id});
  }
  std::string provider_id(std::int64_t id) { return link_row(id)["stripe_payment_link_id"].as_text(); }
  // A link made through the page with the two lines of the shop's example.
  std::int64_t make_link() {
    // Sets the key itself, so callers need no set_key. The new link totals 22,66 and has the
    // highest id, which is how it is found again. Its creation requests stay in the double's log
    // until clear_requests.
    set_key();
    const std::string page = post("/zahlungslinks/erstellen", rows({"Vase", "Untersetzer"}, {"19,99", "2,67"}));
    EXPECT_NE(page.find("Zahlungslink wurde erstellt."), std::string::npos);
    return db->scalar("SELECT MAX(id) FROM standalone_payment_links").as_int();
  }
};

TEST_F(PaymentLinks, FormRowsBecomeItems) {
  set_key();
  struct Case {
    std::vector<std::string> descriptions, amounts;
    // When null, the case expects the refusal text on the page, no new row and no request to the
    // provider; total is then ignored.
    const char* items_json;  // none: refused
    double total;
    // The refusal, when it is not the one for no item at all.
    const char* refusal = "Bitte mindestens eine Position mit Beschreibung und Betrag angeben.";
  };
  // Rows are paired by position, and a row with a blank description or an empty amount is dropped:
  // of Vase/12,5, blank/5 and Ohne/empty only Vase remains, total 12.5. Surplus entries in the
  // longer list are dropped too, so A, B, C with 1 and 2 gives two items and total 3. With several
  // unreadable amounts the first row is the one named, hence A for inf and nan.
  const Case cases[] = {
      {{"Vase", " ", "Ohne"}, {"12,5", "5", ""}, R"([{"description": "Vase", "amount": 12.5}])", 12.5},
      // An item whose amount cannot be read is never left out of the link.
      {{"Vase", "Fehler"},
       {"12,5", "abc"},
       nullptr,
       0,
       "Position „Fehler“: Bitte den Betrag als Zahl angeben, z. B. 12,50."},
      {{"Vase"}, {"1.234,50"}, nullptr, 0, "Position „Vase“: Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56."},
      {{"Vase"}, {" 7 "}, R"([{"description": "Vase", "amount": 7.0}])", 7},
      {{"A", "B", "C"}, {"1", "2"}, R"([{"description": "A", "amount": 1.0}, {"description": "B", "amount": 2.0}])", 3},
      {{"A", "B"}, {"1", "2", "3"}, R"([{"description": "A", "amount": 1.0}, {"description": "B", "amount": 2.0}])", 3},
      {{"Muster"}, {"0"}, R"([{"description": "Muster", "amount": 0.0}])", 0},
      {{"A", "B"},
       {"0,1", "0,2"},
       R"([{"description": "A", "amount": 0.1}, {"description": "B", "amount": 0.2}])",
       0.3},
      {{" Schälchen "}, {"2"}, R"([{"description": "Schälchen", "amount": 2.0}])", 2},
      {{"A", "B"}, {"inf", "nan"}, nullptr, 0, "Position „A“: Bitte den Betrag als Zahl angeben, z. B. 12,50."},
      {{}, {}, nullptr, 0},
  };
  for (const Case& c : cases) {
    // Accepted cases leave their rows behind, so a refusal is measured against the count just
    // before it, not against zero.
    const std::int64_t before = count("standalone_payment_links");
    peer.clear_requests();
    const std::string page = post("/zahlungslinks/erstellen", rows(c.descriptions, c.amounts));
    SCOPED_TRACE(c.items_json ? c.items_json : "refused");
    if (!c.items_json) {
      EXPECT_NE(page.find(c.refusal), std::string::npos);
      EXPECT_EQ(count("standalone_payment_links"), before);
      EXPECT_TRUE(peer.requests().empty());
      continue;
    }
    // The highest id is the link this case has just created.
    const auto row = *db->query_one("SELECT * FROM standalone_payment_links ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(row["items_json"].as_text(), c.items_json);
    // An exact comparison of doubles: adding 0.1 and 0.2 as doubles gives 0.30000000000000004,
    // which would fail against 0.3, so the stored total must not carry that error.
    EXPECT_EQ(row["amount"].as_double(), c.total);
    EXPECT_TRUE(row["customer_name"].is_null());
    EXPECT_TRUE(row["customer_email"].is_null());
  }
  // A negative amount is an item; the provider refuses its price.
  peer.clear_requests();
  const std::string page = post("/zahlungslinks/erstellen", rows({"Gutschrift"}, {"-2"}));
  // Here the request does go out, with -2 sent as -200 cents, and the error text comes from the
  // provider. If no price request was made, at(0) throws and fails the test.
  EXPECT_EQ(peer.requests_to("POST", "/v1/prices").at(0).param("unit_amount"), "-200");
  EXPECT_NE(page.find("Zahlungslink konnte nicht erstellt werden: Invalid unit_amount"), std::string::npos);
}

TEST_F(PaymentLinks, WithoutKeyNothingIsStoredOrSent) {
  // set_key is deliberately not called in this test.
  const std::string page = post("/zahlungslinks/erstellen", rows({"Vase"}, {"19,99"}));
  EXPECT_NE(page.find(NOT_CONFIGURED), std::string::npos);
  EXPECT_EQ(count("standalone_payment_links"), 0);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(PaymentLinks, CreateCheckAndRecordAPayment) {
  set_key();
  // Links for orders switched off play no part here.
  app::db::set_setting(*db, sc::OFFER_SETTING, "0");
  db->commit();
  // The last two rows lack an amount or a description and have to vanish, leaving two items.
  std::string page =
      post("/zahlungslinks/erstellen", rows({"Vase", "Untersetzer", "", "Ohne"}, {"19,99", "2,67", "5", ""}));
  EXPECT_NE(page.find("Zahlungslink wurde erstellt."), std::string::npos);

  const auto prices = peer.requests_to("POST", "/v1/prices");
  // Fatal, because the lines below index into the list. One price is created per item, in row
  // order.
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_EQ(prices[0].param("unit_amount"), "1999");
  EXPECT_EQ(prices[0].param("product_data[name]"), "Vase");
  EXPECT_EQ(prices[1].param("unit_amount"), "267");
  EXPECT_EQ(prices[1].param("product_data[name]"), "Untersetzer");
  const auto links = peer.requests_to("POST", "/v1/payment_links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].param("line_items[1][quantity]"), "1");
  // Items are numbered from 0, so an index of 2 would mean that a dropped row had reached the
  // provider.
  EXPECT_FALSE(links[0].param("line_items[2][price]"));
  EXPECT_EQ(links[0].param("restrictions[completed_sessions][limit]"), "1");
  EXPECT_EQ(links[0].param("metadata[source]"), "standalone");
  // Covers price and link creation alike: each request carries the key and the pinned API version.
  for (const auto& r : peer.requests()) {
    EXPECT_EQ(r.authorization, "Bearer " + peer.key());
    EXPECT_EQ(r.version, "2026-08-26.dahlia");
  }

  // The first link in a fresh database has id 1. Its amount is the sum of the two prices, 1999 +
  // 267 = 2266 cents.
  const auto row = link_row(1);
  EXPECT_EQ(row["amount"].as_double(), 22.66);
  EXPECT_TRUE(row["customer_name"].is_null());
  const std::string url = row["stripe_payment_link_url"].as_text();
  page = client->get("/zahlungslinks/").data();
  EXPECT_NE(page.find(url), std::string::npos);
  EXPECT_NE(page.find("data:image/png;base64,"), std::string::npos);

  peer.clear_requests();
  // A check before any payment: the provider is asked for the sessions of this link, and nothing
  // is recorded.
  page = post("/zahlungslinks/1/pruefen");
  EXPECT_NE(page.find("Noch keine Zahlung eingegangen."), std::string::npos);
  const auto list = peer.requests_to("GET", "/v1/checkout/sessions").at(0);
  EXPECT_EQ(list.param("payment_link"), provider_id(1));
  EXPECT_EQ(list.param("limit"), "10");
  // Asks for the charge and its balance transaction inside the session list; the balance
  // transaction is where Stripe reports the fee.
  EXPECT_EQ(list.param("expand[0]"), "data.payment_intent.latest_charge.balance_transaction");
  EXPECT_EQ(count("payments"), 0);

  StripeDouble::Payment payment;  // visa 4242, fee 59 cents
  // The returned session id has to turn up in the recorded payment below.
  const std::string session = peer.pay_link(provider_id(1), payment);
  page = post("/zahlungslinks/1/pruefen");
  EXPECT_NE(page.find("Zahlung eingegangen - Link wurde deaktiviert."), std::string::npos);
  const std::string number = "PAY-" + year + "-0001";
  const auto paid = db->query_one("SELECT * FROM payments");
  ASSERT_TRUE(paid);
  EXPECT_EQ((*paid)["payment_number"].as_text(), number);
  // The payment keeps the full amount; the fee of 0.59 is not deducted but stored beside it and
  // booked as an expense below.
  EXPECT_EQ((*paid)["amount"].as_double(), 22.66);
  EXPECT_EQ((*paid)["fee_amount"].as_double(), 0.59);
  EXPECT_EQ((*paid)["payment_method_type"].as_text(), "card");
  EXPECT_EQ((*paid)["payment_method_brand"].as_text(), "visa");
  EXPECT_EQ((*paid)["payment_method_last4"].as_text(), "4242");
  EXPECT_TRUE((*paid)["payment_method_wallet"].is_null());
  EXPECT_EQ((*paid)["description"].as_text(), "Vase, Untersetzer");
  EXPECT_EQ((*paid)["standalone_payment_link_id"].as_int(), 1);
  EXPECT_EQ((*paid)["stripe_checkout_session_id"].as_text(), session);
  // A standalone payment refers to its link instead of an order.
  EXPECT_TRUE((*paid)["order_id"].is_null());
  EXPECT_TRUE((*paid)["customer_name"].is_null());
  EXPECT_EQ((*paid)["paid_at"].as_text(), support::format_local_now("%Y-%m-%d"));
  // The link has to be closed on both sides: in the local row, with a time stamp, and at the
  // provider.
  EXPECT_EQ(link_row(1)["active"].as_int(), 0);
  EXPECT_FALSE(link_row(1)["deactivated_at"].is_null());
  EXPECT_EQ(peer.link(provider_id(1))["active"], false);
  const auto fee = db->query_one("SELECT * FROM expenses");
  ASSERT_TRUE(fee);
  EXPECT_EQ((*fee)["description"].as_text(), "Stripe-Gebühr zu " + number);
  EXPECT_EQ((*fee)["category"].as_text(), "Stripe-Gebühren");
  EXPECT_EQ((*fee)["amount"].as_double(), 0.59);
  EXPECT_EQ((*fee)["expense_type"].as_text(), "stripe_fee");
  // The fee's category is also added to the configured list, which did not have to contain it
  // beforehand.
  EXPECT_NE(app::db::get_setting(*db, "expense_categories").value_or("").find("Stripe-Gebühren"), std::string::npos);

  peer.clear_requests();
  // A repeated check is answered from the local row alone, without a provider call or a second
  // payment.
  page = post("/zahlungslinks/1/pruefen");
  EXPECT_NE(page.find("Zahlungslink ist bereits deaktiviert."), std::string::npos);
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(count("payments"), 1);
  EXPECT_NE(page.find(number), std::string::npos);  // among the done links

  // For an unknown id both actions answer with a redirect and a message; post would report any
  // other status.
  page = post("/zahlungslinks/99/pruefen");
  EXPECT_NE(page.find("Zahlungslink wurde nicht gefunden."), std::string::npos);
  page = post("/zahlungslinks/99/deaktivieren");
  EXPECT_NE(page.find("Zahlungslink wurde nicht gefunden."), std::string::npos);
}

// Every item is charged in the whole cents the link stores: amounts the
// money reading refuses, and a total beyond the largest amount, reach the
// user as a refusal (no error page) and nothing is sent or stored.
TEST_F(PaymentLinks, AmountsOutsideWholeCentsOrTheBoundsAreRefused) {
  set_key();
  // Prefix for refusals of the link as a whole; messages about one row name that row instead.
  const std::string refused = "Zahlungslink konnte nicht erstellt werden: ";
  struct Case {
    std::vector<std::string> descriptions, amounts;
    std::string message;
  };
  // The limit applies to each row and to the sum. Two rows of 6000000 each stay below
  // 10.000.000,00 but add up to 12000000, so that message names no row. 1e-320 is tiny but not
  // zero, and is refused for its decimals instead of being rounded to 0.
  const Case cases[] = {
      // Stored as 0,25 € in all, but charged as 12 + 12 cents.
      {{"A", "B"}, {"0,125", "0,125"}, "Position „A“: Bitte höchstens zwei Nachkommastellen angeben."},
      {{"Vase"}, {"1e17"}, "Position „Vase“: Bitte einen Betrag bis höchstens 10.000.000,00 € angeben."},
      {{"Vase"}, {"1e-320"}, "Position „Vase“: Bitte höchstens zwei Nachkommastellen angeben."},
      {{"A", "B"}, {"6000000", "6000000"}, refused + "Bitte einen Betrag bis höchstens 10.000.000,00 € angeben."},
  };
  for (const Case& c : cases) {
    peer.clear_requests();
    const std::string page = post("/zahlungslinks/erstellen", rows(c.descriptions, c.amounts));
    EXPECT_NE(page.find(c.message), std::string::npos) << c.amounts.front();
    EXPECT_EQ(count("standalone_payment_links"), 0);
    EXPECT_TRUE(peer.requests().empty()) << c.amounts.front();
  }
}

// A refused link comes back as it was typed: every row (the dropped ones
// too), the name and the e-mail, with the refused row named; once shown, the
// form is empty again.
TEST_F(PaymentLinks, RefusedFormNamesTheRowAndKeepsWhatWasTyped) {
  set_key();
  struct Case {
    const char* what;
    std::vector<std::string> descriptions, amounts;
    const char* message;
    bool provider_refuses = false;
  };
  // The first two cases fail while the amounts are read, the third only once the provider answers;
  // the form has to survive both ways. The nameless row with amount 3 would be dropped from a
  // link, yet it has to come back as typed.
  const Case cases[] = {
      {"unreadable amount",
       {"Vase", "Kleinteil", ""},
       {"12,5", "abc", "3"},
       "Position „Kleinteil“: Bitte den Betrag als Zahl angeben, z. B. 12,50."},
      {"more than cents", {"Vase", "Kleinteil"}, {"12,5", "0,035"}, "Position „Kleinteil“: Bitte höchstens zwei"},
      {"refused by the provider",
       {"Vase", "Kleinteil"},
       {"12,5", "0,10"},
       "Zahlungslink konnte nicht erstellt werden: Amount must be at least 50 cents.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Armed just before the request, since a refusal is used up by the first request that matches
    // it.
    if (c.provider_refuses) peer.refuse_next("POST", "/v1/payment_links", "Amount must be at least 50 cents.");
    const std::string page =
        post("/zahlungslinks/erstellen", rows(c.descriptions, c.amounts, "Hans", "hans@example.org"));
    EXPECT_NE(page.find(c.message), std::string::npos);
    std::vector<std::string> typed = {"Hans", "hans@example.org"};
    typed.insert(typed.end(), c.amounts.begin(), c.amounts.end());
    // Empty descriptions are left out, as a search for an empty value attribute would prove
    // nothing: an untouched field could match it too.
    for (const std::string& d : c.descriptions)
      if (!d.empty()) typed.push_back(d);
    for (const std::string& text : typed) EXPECT_NE(page.find("value=\"" + text + "\""), std::string::npos) << text;
    EXPECT_EQ(count("standalone_payment_links"), 0);

    // post has already fetched the page that shows the kept input, so this is the second view and
    // has to be blank.
    const std::string again = client->get("/zahlungslinks/").data();
    EXPECT_EQ(again.find("value=\"Kleinteil\""), std::string::npos);
    EXPECT_EQ(again.find("value=\"Hans\""), std::string::npos);
  }
}

TEST_F(PaymentLinks, ProviderRefusalsReachTheUser) {
  set_key();
  // The refusal hits the link, not its prices, so creation breaks off midway and must still leave
  // no row behind.
  peer.refuse_next("POST", "/v1/payment_links", "Amount must be at least 50 cents.");
  std::string page = post("/zahlungslinks/erstellen", rows({"Vase"}, {"0,10"}));
  EXPECT_NE(page.find("Zahlungslink konnte nicht erstellt werden: Amount must be at least 50 cents."),
            std::string::npos);
  EXPECT_EQ(count("standalone_payment_links"), 0);

  // Succeeds because the refusal above has been used up. The two failures that follow differ: the
  // provider answers with an error, then gives no answer at all.
  const std::int64_t id = make_link();
  peer.refuse_next("GET", "/v1/checkout/sessions", "Rate limit exceeded.", 429);
  page = post("/zahlungslinks/" + std::to_string(id) + "/pruefen");
  EXPECT_NE(page.find("Stripe-Fehler: Rate limit exceeded."), std::string::npos);
  peer.drop_next("GET", "/v1/checkout/sessions");
  page = post("/zahlungslinks/" + std::to_string(id) + "/pruefen");
  EXPECT_NE(page.find("Stripe-Fehler: Stripe nicht erreichbar"), std::string::npos);
  // A failed check leaves the link open, so it can be checked again.
  EXPECT_EQ(link_row(id)["active"].as_int(), 1);
}

TEST_F(PaymentLinks, PaymentOfThePreviousYearTakesThatYearsNumber) {
  const std::int64_t id = make_link();
  // Presets the counter of that year, so the payment has to take 7, padded to PAY-2025-0007, and
  // not a number from the current year's series.
  app::db::set_setting(*db, "next_payment_number_2025", std::int64_t{7});
  db->commit();
  StripeDouble::Payment payment;
  payment.created = 1767182400;  // 2025-12-31 12:00 UTC, checked later
  peer.pay_link(provider_id(id), payment);
  post("/zahlungslinks/" + std::to_string(id) + "/pruefen");
  const auto paid = db->query_one("SELECT payment_number, paid_at FROM payments");
  ASSERT_TRUE(paid);
  EXPECT_EQ((*paid)["payment_number"].as_text(), "PAY-2025-0007");
  EXPECT_EQ((*paid)["paid_at"].as_text(), "2025-12-31");
  // The fee expense carries the date of the payment, not the day of the check.
  EXPECT_EQ(db->query_one("SELECT date FROM expenses")->operator[]("date").as_text(), "2025-12-31");
}

TEST_F(PaymentLinks, SwitchOffByHand) {
  struct Case {
    const char* name;
    // Runs after the link exists and before the switch-off, and receives the provider's id for the
    // link.
    std::function<void(const std::string& provider)> arrange;
    const char* message;
    int active_after;
    int payments_after;
  };
  // The local link closes when the provider confirms, when it does not know the link (404,
  // resource_missing), or when a payment is found, which is then recorded. In the other cases it
  // stays open, even where the switch-off was confirmed but the session list failed: a payment
  // could otherwise go unnoticed behind a closed link.
  const Case cases[] = {
      {"refused", [&](const std::string&) { peer.refuse_next("POST", "/v1/payment_links/", "Dienst gestört."); },
       "Stripe-Fehler: Dienst gestört.", 1, 0},
      {"no answer", [&](const std::string&) { peer.drop_next("POST", "/v1/payment_links/"); },
       "Stripe-Fehler: Stripe nicht erreichbar", 1, 0},
      {"confirmed", [](const std::string&) {}, "Zahlungslink wurde deaktiviert.", 0, 0},
      {"unknown at the provider",
       [&](const std::string&) {
         peer.refuse_next("POST", "/v1/payment_links/", "No such payment_link", 404, "resource_missing");
       },
       "Zahlungslink wurde deaktiviert.", 0, 0},
      {"paid meanwhile", [&](const std::string& provider) { peer.pay_link(provider); },
       "Zahlung eingegangen - Link wurde deaktiviert.", 0, 1},
      {"confirmed, session list fails",
       [&](const std::string&) { peer.refuse_next("GET", "/v1/checkout/sessions", "Kurz nicht da.", 503); },
       "Stripe-Fehler: Kurz nicht da.", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes payments_after a count for this case alone; without it the payment from "paid
    // meanwhile" would still be counted in the last case.
    db->execute("DELETE FROM payments");
    db->commit();
    const std::int64_t id = make_link();
    c.arrange(provider_id(id));
    const std::string page = post("/zahlungslinks/" + std::to_string(id) + "/deaktivieren");
    EXPECT_NE(page.find(c.message), std::string::npos);
    EXPECT_EQ(link_row(id)["active"].as_int(), c.active_after);
    EXPECT_EQ(count("payments"), c.payments_after);
  }

  // An inactive link: no message, no provider call.
  const std::int64_t id = db->scalar("SELECT MAX(id) FROM standalone_payment_links WHERE active = 0").as_int();
  peer.clear_requests();
  const std::string page = post("/zahlungslinks/" + std::to_string(id) + "/deaktivieren");
  EXPECT_EQ(page.find("Zahlungslink wurde deaktiviert."), std::string::npos);
  EXPECT_TRUE(peer.requests().empty());

  // Without a key: the message instead of the error page; the link stays open.
  const std::int64_t open = make_link();
  // Has to come after make_link, which stores the key.
  db->execute("DELETE FROM settings WHERE key = ?", {std::string(sc::STRIPE_SECRET_KEY_SETTING)});
  db->commit();
  EXPECT_NE(post("/zahlungslinks/" + std::to_string(open) + "/deaktivieren").find(NOT_CONFIGURED), std::string::npos);
  EXPECT_EQ(link_row(open)["active"].as_int(), 1);
}

TEST_F(PaymentLinks, TwoChecksAtOnceRecordOnePayment) {
  const std::int64_t id = make_link();
  peer.pay_link(provider_id(id));
  // Read while the link is still active. Both threads get this same row, so the active flag in it
  // cannot tell them that the other one was first; that has to be settled in the database.
  const sql::Row stale = link_row(id);

  // Atomic because both threads may increment it.
  std::atomic<int> recorded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      // One connection per thread, so the checks compete through the database as two requests
      // would.
      sql::Connection own = app::db::open_connection(config.DATABASE);
      if (app::payments::check_standalone_link_payment(own, stale)) ++recorded;
    });
  for (auto& t : threads) t.join();
  // Exactly one call may report a recorded payment; the other has to come back empty-handed
  // instead of failing.
  EXPECT_EQ(recorded.load(), 1);
  EXPECT_EQ(count("payments"), 1);
  EXPECT_EQ(count("expenses"), 1);
  // The counter moved from 1 to 2, so the losing check did not use up a number.
  EXPECT_EQ(app::db::get_setting(*db, "next_payment_number_" + year), "2");

  // A check that read the row before the other one recorded it.
  EXPECT_EQ(app::payments::check_standalone_link(*db, stale), app::payments::LinkCheckResult::AlreadyInactive);
  EXPECT_EQ(count("payments"), 1);
}

TEST_F(PaymentLinks, FeeIsBookedWhenTheReceiptFails) {
  std::vector<std::string> records;
  // The sink writes into a local vector by reference, so it has to be removed before the vector
  // goes out of scope.
  const int sink = support::log::add_sink([&](const std::string& record) { records.push_back(record); });
  // Replaces the receipt maker with one that throws; TearDown resets it.
  app::payments::set_receipt_maker([](sql::Connection&, std::int64_t) -> std::optional<std::filesystem::path> {
    throw std::runtime_error("Kein Browser für den PDF-Druck gefunden.");
  });
  const std::int64_t id = make_link();
  peer.pay_link(provider_id(id));
  const std::string page = post("/zahlungslinks/" + std::to_string(id) + "/pruefen");
  support::log::remove_sink(sink);
  // The failing receipt does not show in the user's message, and payment and fee are both kept.
  EXPECT_NE(page.find("Zahlung eingegangen - Link wurde deaktiviert."), std::string::npos);
  EXPECT_EQ(count("payments"), 1);
  EXPECT_EQ(count("expenses"), 1);
  bool logged = false;
  // One and the same record has to name the payment and the cause, so that the missing receipt can
  // be traced.
  for (const auto& r : records)
    if (r.find("PAY-" + year + "-0001") != std::string::npos && r.find("Kein Browser") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(PaymentLinks, FeeIsBookedOncePerPaymentAndTheCategoryAddedOnce) {
  app::db::set_setting(*db, "expense_categories", "Material\nStrom");
  // Inserted directly, without a link or a check, so the function under test can be called alone.
  // In the fresh table the rows get ids 1 and 2, which the cases use.
  db->execute("INSERT INTO payments (payment_number, amount, paid_at) VALUES ('PAY-2025-0001', 10, '2025-03-01')");
  db->execute("INSERT INTO payments (payment_number, amount, paid_at) VALUES ('PAY-2025-0002', 10, '2025-03-02')");
  db->commit();
  struct Case {
    std::int64_t payment;
    std::optional<app::Cents> fee;
    std::int64_t expenses_after;
  };
  // The cases build on each other. A missing, zero or negative fee books nothing; 59 cents books
  // the first expense; repeating it, or calling again with 70, leaves that one in place; payment 2
  // gets its own.
  const Case cases[] = {{1, std::nullopt, 0},       {1, app::Cents(), 0},       {1, app::Cents::of(-50), 0},
                        {1, app::Cents::of(59), 1}, {1, app::Cents::of(59), 1}, {1, app::Cents::of(70), 1},
                        {2, app::Cents::of(25), 2}};
  for (const Case& c : cases) {
    app::payments::_create_stripe_fee_expense(*db, c.payment, "PAY-2025-000" + std::to_string(c.payment), c.fee,
                                              "2025-03-01");
    EXPECT_EQ(count("expenses"), c.expenses_after) << c.payment << " " << (c.fee ? c.fee->cents() : -99);
    // Holds for the calls that book nothing as well: none may leave a transaction open on the
    // caller's connection.
    EXPECT_FALSE(db->in_transaction());
  }
  // Still the first fee of 59 cents; the later call with 70 neither replaced it nor added to it.
  EXPECT_EQ(db->scalar("SELECT amount FROM expenses WHERE payment_id = 1").as_double(), 0.59);
  // Categories are separated by line breaks. Two expenses were booked, but the name is appended
  // once, after the existing entries.
  EXPECT_EQ(app::db::get_setting(*db, "expense_categories"), "Material\nStrom\nStripe-Gebühren");
}

}  // namespace
