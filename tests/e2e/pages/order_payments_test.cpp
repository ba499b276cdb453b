// The real program started with NORVELKA_STRIPE_API_BASE pointing at the
// loopback provider double: an order's card payment link made, checked and
// recorded over HTTP, then the paid invoice previewed and created; no link
// while a part has no price.

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cookie_jar.h"
#include "peers/stripe_double.h"
#include "server_test.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;

// Takes one order from a missing card payment link through payment to a paid invoice, with the
// program talking to a local double instead of the payment provider. SetUp starts the server
// against the double and seeds two orders; the tests then call post(), which returns exactly the
// messages that one request left in the notifications table. The double shows what the provider
// was asked for, and the database shows what was recorded. The steps of the first test build on
// each other and cannot be reordered.
class OrderPaymentsE2E : public e2e::ServerTest {
 protected:
  test_peers::StripeDouble peer{"sk_test_e2eAuftragszahlung0123"};
  e2e::CookieJar cookies;
  // Payment and invoice numbers contain the current year, so the expected texts are built with it,
  // as in PAY-<year>-0001.
  std::string year;

  void SetUp() override {
    const std::time_t now = std::time(nullptr);
    // Room for a four-digit year and its terminator.
    char text[8];
    std::strftime(text, sizeof text, "%Y", std::localtime(&now));
    year = text;
    start_server("norvelka-e2e-auftragszahlung", {{"NORVELKA_STRIPE_API_BASE", peer.base()}});
    // A fatal assertion inside start_server leaves only that function, so the failure must be
    // checked here before the database is opened.
    if (HasFatalFailure()) return;
    sql::Connection db(data_dir / "database.db");
    // Fills every listed field with a distinct non-empty text, for example "x-company_city".
    for (const char* key : {"company_name", "company_owner_name", "company_street", "company_zip_code", "company_city",
                            "company_email", "company_tax_number"})
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, std::string("x-") + key});
    db.execute("INSERT INTO customers (id, name, email) VALUES (1, 'Anna', 'anna@example.org')");
    // Fixed ids let the tests write paths such as /auftraege/1 directly. Order 1 comes to 25.00
    // for the vase plus 4.90 shipping, 29.90 in all; order 2 has neither items nor shipping and so
    // has no amount.
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, shipping_method, shipping_cost) "
        "VALUES (1, 1, 1, 'angefragt', 'DHL', 4.9), (2, 2, 1, 'angefragt', NULL, NULL)");
    db.execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (1, 'Vase', 25.0, 1)");
    db.commit();
  }

  // Posts and returns the messages the request flashed.
  std::vector<std::string> post(const std::string& path) {
    {
      // Clears earlier messages so the result belongs to this request alone. The block closes the
      // connection before the request is sent.
      sql::Connection db(data_dir / "database.db");
      db.execute("DELETE FROM notifications");
      db.commit();
    }
    httplib::Client http("127.0.0.1", process.port());
    // The invoice creation may print with the browser, slow to start on a busy machine.
    http.set_read_timeout(std::chrono::seconds(90));
    httplib::Headers headers = cookies.header();
    // Names the server's own address as the origin, as a browser would for a form on its pages.
    headers.emplace("Origin", "http://127.0.0.1:" + std::to_string(process.port()));
    auto result = http.Post(path.c_str(), headers, httplib::Params{});
    // EXPECT and an explicit return, because the ASSERT macros work only in functions returning
    // void. Without the return, the failed result would be dereferenced.
    EXPECT_TRUE(result) << path;
    if (!result) return {};
    // httplib does not follow redirects unless told to, so this is the status of the POST itself.
    EXPECT_EQ(result->status, 302) << path;
    // Carries cookies over to the next request, so consecutive posts act as one visitor.
    cookies.keep(result);
    sql::Connection db(data_dir / "database.db");
    std::vector<std::string> out;
    // Callers compare the whole list in order, so an unexpected extra message fails too.
    for (const auto& row : db.query("SELECT message FROM notifications ORDER BY id"))
      out.push_back(row["message"].as_text());
    return out;
  }
  using Messages = std::vector<std::string>;
  // Kept out of SetUp because the first test begins by checking the refusal without a key.
  void store_key() {
    sql::Connection db(data_dir / "database.db");
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('stripe_secret_key', ?)", {peer.key()});
    db.commit();
  }
};

TEST_F(OrderPaymentsE2E, LinkPaymentAndPaidInvoice) {
  EXPECT_EQ(post("/auftraege/1/zahlungslink/erstellen"),
            Messages{"Stripe-Zahlungslinks sind nicht eingerichtet oder unter Einstellungen → Zahlungsarten "
                     "ausgeschaltet."});
  EXPECT_TRUE(peer.requests().empty());

  store_key();
  EXPECT_EQ(post("/auftraege/1/zahlungslink/erstellen"), Messages{"Zahlungslink wurde erstellt."});
  // One price per item and one for shipping, in cents: 25.0 becomes 2500 and 4.9 becomes 490.
  const auto prices = peer.requests_to("POST", "/v1/prices");
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_EQ(prices[0].param("unit_amount"), "2500");
  EXPECT_EQ(prices[0].param("product_data[name]"), "Vase");
  EXPECT_EQ(prices[1].param("unit_amount"), "490");
  EXPECT_EQ(prices[1].param("product_data[name]"), "Versand (DHL)");
  ASSERT_EQ(peer.link_ids().size(), 1u);
  const std::string link = peer.link_ids()[0];
  EXPECT_EQ(peer.link(link)["metadata"]["order_id"], "1");
  {
    sql::Connection db(data_dir / "database.db");
    EXPECT_TRUE(db.scalar("SELECT stripe_payment_link_url FROM orders WHERE id = 1")
                    .as_text()
                    .ends_with("?prefilled_email=anna%40example.org"));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM order_status_history WHERE order_id = 1 AND "
                        "event_type = 'payment_pending'")
                  .as_int(),
              1);
  }
  EXPECT_EQ(post("/auftraege/2/zahlungslink/erstellen"),
            Messages{"Für diesen Auftrag ist noch kein Betrag hinterlegt."});
  EXPECT_EQ(post("/auftraege/2/zahlungslink/pruefen"),
            Messages{"Für diesen Auftrag gibt es noch keinen Zahlungslink."});

  EXPECT_EQ(post("/auftraege/1/zahlungslink/pruefen"), Messages{"Noch keine Zahlung eingegangen."});
  // Changes only the double. The program learns of the payment through the next check request.
  peer.pay_link(link);
  EXPECT_EQ(post("/auftraege/1/zahlungslink/pruefen"), Messages{"Zahlung eingegangen – bitte Rechnung erstellen."});
  // Once the payment is recorded the link must be inactive, so that it cannot be paid twice.
  EXPECT_EQ(peer.link(link)["active"], false);
  {
    sql::Connection db(data_dir / "database.db");
    // There is no WHERE clause, so this relies on the flow having created a single payment.
    const auto paid = db.query_one("SELECT payment_number, amount, fee_amount FROM payments");
    ASSERT_TRUE(paid);
    EXPECT_EQ((*paid)["payment_number"].as_text(), "PAY-" + year + "-0001");
    EXPECT_EQ((*paid)["amount"].as_double(), 29.9);
    EXPECT_EQ((*paid)["fee_amount"].as_double(), 0.59);
    EXPECT_EQ(db.scalar("SELECT description FROM expenses WHERE expense_type = 'stripe_fee'").as_text(),
              "Stripe-Gebühr zu PAY-" + year + "-0001");
  }
  // Checking again must report the known payment instead of recording another.
  EXPECT_EQ(post("/auftraege/1/zahlungslink/pruefen"), Messages{"Zahlung wurde bereits erfasst."});
  EXPECT_EQ(post("/auftraege/1/zahlungslink/entfernen"),
            Messages{"Zahlungslink kann nicht entfernt werden, da bereits bezahlt wurde."});

  {
    httplib::Client http("127.0.0.1", process.port());
    http.set_read_timeout(std::chrono::seconds(90));
    auto preview = http.Get("/auftraege/1/rechnung/vorschau", cookies.header());
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->status, 200);
    EXPECT_EQ(preview->get_header_value("Content-Type"), "application/pdf");
    EXPECT_EQ(preview->get_header_value("Content-Disposition"), "inline; filename=\"Rechnung-Vorschau.pdf\"");
    EXPECT_TRUE(preview->body.starts_with("%PDF"));
    sql::Connection db(data_dir / "database.db");
    // A preview must not use up an invoice number: no counter row may exist yet, and the invoice
    // created next is expected to get 0001.
    EXPECT_FALSE(db.query_one("SELECT 1 FROM settings WHERE key LIKE 'next_invoice_number_%'"));
  }

  // No mail account is set up, so this also shows that the invoice is kept when sending fails.
  EXPECT_EQ(post("/auftraege/1/rechnung/erstellen"),
            Messages{"Rechnung „" + year +
                     "-0001“ wurde erstellt, aber nicht versendet: E-Mail-Versand ist noch "
                     "nicht eingerichtet - bitte zuerst unter Einstellungen -> Firma & E-Mail Absenderadresse und "
                     "Passwort hinterlegen."});
  sql::Connection db(data_dir / "database.db");
  const auto invoice = db.query_one("SELECT id, status, amount, note FROM invoices");
  ASSERT_TRUE(invoice);
  // The invoice starts out as paid because the payment came first; the last check ties that
  // payment to it.
  EXPECT_EQ((*invoice)["status"].as_text(), "bezahlt");
  EXPECT_EQ((*invoice)["amount"].as_double(), 29.9);
  EXPECT_EQ((*invoice)["note"].as_text(), "Bezahlt per Stripe");
  EXPECT_EQ(db.scalar("SELECT invoice_id FROM payments").as_int(), (*invoice)["id"].as_int());
}

// A card payment link charges what the shop priced: while a part has no
// price, the link is refused naming the part and the provider hears nothing.
TEST_F(OrderPaymentsE2E, NoLinkWhileAPartHasNoPrice) {
  // With the key stored, the refusal can only come from the missing price, not from the setup.
  store_key();
  {
    sql::Connection db(data_dir / "database.db");
    // Has a price suggestion but no item_price, and a suggestion does not count as a price. The
    // order's vase is priced, so a single unpriced part is enough to block the link.
    db.execute(
        "INSERT INTO order_items (order_id, description, price_suggestion, quantity) VALUES (1, 'Deckel', 3.64, 1)");
    db.commit();
  }
  EXPECT_EQ(post("/auftraege/1/zahlungslink/erstellen"),
            Messages{"Der Zahlungslink lässt sich noch nicht erstellen: „Deckel“ hat keinen Preis. Bitte im Auftrag "
                     "den Preis eintragen (auch 0,00 € ist ein Preis)."});
  EXPECT_TRUE(peer.requests().empty());
  sql::Connection db(data_dir / "database.db");
  EXPECT_TRUE(db.scalar("SELECT stripe_payment_link_id FROM orders WHERE id = 1").is_null());
}

}  // namespace
