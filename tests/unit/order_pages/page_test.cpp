// The order page: its context for a customer order, an own order and an
// order without parts, its payment state, its documents and the page itself
// through the test client on a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/db/connection.h"
#include "app/order_pages/page.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/context.h"

namespace {

namespace fs = std::filesystem;

// Plain substring search: a part also matches inside longer text, so callers that look for a link
// pass it with its attribute name or its full path.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The helpers below write through db and leave the commit open, while the application reads
// through the connection it gets from get_db(). Rows must be committed before a request can rely
// on them: context() does that itself, but a test that calls client->get() without context()
// before it has to commit first.
class OrderPage : public test_common::TestApp {
 protected:
  OrderPage() : TestApp("orders-page") {}
  std::unique_ptr<sql::Connection> db;
  // Row ids of the two customers, set in SetUp(). They are ids, not customer numbers, and the
  // internal customer has no number at all.
  std::int64_t anna = 0, internal = 0;

  // The two customers cover both kinds of order: order() always files under anna, and a test that
  // needs an own order moves it to internal or inserts it directly.
  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    db->execute("INSERT INTO customers (name, customer_number) VALUES ('Anna', 1)");
    anna = db->last_insert_rowid();
    db->execute("INSERT INTO customers (name, internal) VALUES ('Eigener Auftrag', 1)");
    internal = db->last_insert_rowid();
    db->commit();
  }
  // Reverse order of SetUp(): the test's own connection is closed before the base class takes down
  // what it built first.
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  // The extra columns and values are pasted into the SQL text, not bound. Both must start with a
  // comma and name the same number of entries, and text values need their own quotes: order(7, ",
  // status", ", 'in_arbeit'") becomes (order_number, customer_id, status) VALUES (?, ?,
  // 'in_arbeit'). The result is the row id, which the page URLs use, not the order number.
  std::int64_t order(int number, const std::string& columns = "", const std::string& values = "") {
    db->execute("INSERT INTO orders (order_number, customer_id" + columns + ") VALUES (?, ?" + values + ")",
                {number, anna});
    return db->last_insert_rowid();
  }
  // The price is stored as price_suggestion, the part's self cost, and item_price is left unset. A
  // part made here therefore counts as unpriced until a test sets item_price; quantity and markup
  // stay at the column defaults.
  void part(std::int64_t order_id, const std::string& description, double price, double material = 0,
            double electricity = 0, double machine = 0) {
    db->execute(
        "INSERT INTO order_items (order_id, description, price_suggestion, material_cost, electricity_cost, "
        "machine_cost) VALUES (?, ?, ?, ?, ?, ?)",
        {order_id, description, price, material, electricity, machine});
  }
  // The amount is fixed at 10 and the customer is anna, even for an order moved to another
  // customer. Passing credit_for makes the row a correction of that invoice; without it the
  // reference is NULL.
  void invoice(std::int64_t order_id, const std::string& number, const std::string& status,
               std::optional<std::int64_t> credit_for = std::nullopt) {
    db->execute(
        "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
        "credit_for_invoice_id) VALUES (?, ?, ?, '2026-01-01', '2026-01-15', ?, 10, ?)",
        {number, order_id, anna, status, credit_for ? sql::Value(*credit_for) : sql::Value()});
  }
  // Without a refund the refunded amount is NULL rather than 0, and NULLIF turns the empty default
  // ids into NULL, so a payment by hand carries no trace of the provider.
  void payment(std::int64_t order_id, double amount, std::optional<double> refunded = std::nullopt,
               const std::string& session = "", const std::string& refund_id = "") {
    db->execute(
        "INSERT INTO payments (order_id, amount, paid_at, refunded_amount, stripe_checkout_session_id, "
        "stripe_refund_id) VALUES (?, ?, '2026-01-02', ?, NULLIF(?, ''), NULLIF(?, ''))",
        {order_id, amount, refunded ? sql::Value(*refunded) : sql::Value(), session, refund_id});
  }

  // The context of the order page, built inside a request of the application.
  jinja::Dict context(std::int64_t order_id) {
    // Makes everything the test has written so far visible to the request's connection, which is
    // why tests that only use context() need no commit of their own.
    db->commit();
    web::Request request;
    request.method = "GET";
    request.path = "/auftraege/" + std::to_string(order_id);
    // Has to exist before get_db() is called and stay alive while show_context() runs. The
    // returned Dict is used by the tests after this request has ended.
    web::RequestContext request_context(*application, request);
    sql::Connection& conn = app::db::get_db();
    // The row is dereferenced unchecked, so order_id must name an existing order. The customer is
    // handed on as the optional it is.
    const auto order = conn.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
    const auto customer = conn.query_one("SELECT * FROM customers WHERE id = ?", {(*order)["customer_id"]});
    return app::order_pages::show_context(conn, *order, customer);
  }
  // A missing key throws with its name instead of dereferencing null. The result refers into c:
  // with a temporary context it is valid only to the end of the full expression, as in
  // at(context(id), "x").truthy().
  static const jinja::Value& at(const jinja::Dict& c, const char* key) {
    const jinja::Value* v = c.find(std::string_view(key));
    if (!v) throw std::out_of_range(key);
    return *v;
  }
  std::string payment_of(std::int64_t order_id) { return at(context(order_id), "payment").str(); }
};

TEST_F(OrderPage, KeysOfCustomerOwnAndEmptyOrders) {
  const auto customer_order = order(7, ", status, shipping_cost", ", 'versendet', 4.5");
  part(customer_order, "Vase", 20, 3, 1, 2);
  part(customer_order, "Deckel", 5.5);
  // order(8) is evaluated as an argument, so the row is inserted for anna first and then turned
  // into an own order by this update. Its id is not kept, hence the lookup by number on the next
  // line.
  db->execute("UPDATE orders SET own_order = 1, customer_id = ?, status = 'fertig' WHERE id = ?", {internal, order(8)});
  const auto own = db->query_one("SELECT id FROM orders WHERE order_number = 8").value()["id"].as_int();
  part(own, "Halter", 0, 1.25, 0.5, 2);
  invoice(own, "R-2026-0001", "bezahlt");
  const auto empty = order(9, ", shipping_cost, status", ", 6.9, 'storniert'");

  auto c = context(customer_order);
  // Pins the whole set of keys: adding or dropping one in show_context() has to change this number
  // too.
  EXPECT_EQ(c.size(), 58u);  // 57 keys and the panel's is_digital
  // Priced by nobody: the amount waits for the parts' prices.
  EXPECT_EQ(at(c, "amount_unpriced").list().size(), 2u);
  EXPECT_EQ(at(c, "order_title").str(), "Vase, Deckel");
  // The self costs 20,00 and 5,50 € priced with the shop's margin of 40 %.
  EXPECT_DOUBLE_EQ(at(c, "total_suggestion").to_double(), 42.5);
  // The margin is a share of the price, not a surcharge on the cost: 25.50 / (1 - 0.40) = 42.50.
  // The order's shipping of 4.50 makes it 47.00.
  EXPECT_DOUBLE_EQ(at(c, "grand_total_suggestion").to_double(), 47.0);
  // The index counts from 0, so 'versendet' is the third of the four steps, the one whose label is
  // checked below.
  EXPECT_EQ(at(c, "progress_index").as_int(), 2);
  EXPECT_EQ(at(c, "progress_statuses").list().size(), 4u);
  EXPECT_EQ(at(c, "progress_statuses").list()[2].list()[1].str(), "Abholbereit");  // no shipping method
  // The Vase part does have material, electricity and machine costs; the breakdown is still left
  // out because this is a customer's order.
  EXPECT_TRUE(at(c, "own_costs").is_none());
  EXPECT_FALSE(at(c, "is_own").as_bool());
  EXPECT_FALSE(at(c, "is_digital").as_bool());
  EXPECT_EQ(at(c, "items").list().size(), 2u);
  EXPECT_EQ(at(c, "back_url").str(), "/auftraege/");

  c = context(own);
  EXPECT_TRUE(at(c, "is_own").as_bool());
  EXPECT_EQ(at(c, "payment").str(), "keine");      // even with a paid invoice
  EXPECT_EQ(at(c, "progress_index").as_int(), 2);  // fertig is the third own status
  EXPECT_EQ(at(c, "progress_statuses").list()[0].list()[1].str(), "Offen");
  const auto& costs = at(c, "own_costs").dict();
  // The three kinds of cost are reported separately and match the figures given to part() above,
  // although the part's price is 0.
  EXPECT_DOUBLE_EQ(costs.find(std::string_view("material"))->to_double(), 1.25);
  EXPECT_DOUBLE_EQ(costs.find(std::string_view("electricity"))->to_double(), 0.5);
  EXPECT_DOUBLE_EQ(costs.find(std::string_view("machine"))->to_double(), 2.0);

  c = context(empty);
  EXPECT_EQ(at(c, "order_title").str(), "Auftrag ohne Beschreibung");
  EXPECT_DOUBLE_EQ(at(c, "total_suggestion").to_double(), 0.0);
  // Without parts the suggestion is 0, so the grand total is the shipping of 6.90 alone.
  EXPECT_DOUBLE_EQ(at(c, "grand_total_suggestion").to_double(), 6.9);
  // 'storniert' is not one of the progress steps, so no step is current and the index is -1.
  EXPECT_EQ(at(c, "progress_index").as_int(), -1);
  EXPECT_EQ(at(c, "timeline").list().size(), 0u);
  EXPECT_EQ(at(c, "items").list().size(), 0u);
}

// The suggestions name prices: a print part's self cost with its markup (the
// shop's when it has none), for the pieces as the order form fills the
// piece price; an article position's price as it is, its cost the
// article's own. The stored suggestion stays the self cost.
TEST_F(OrderPage, SuggestionsCarryTheMarkupAndArticleCostsTheArticles) {
  // No shipping is given for this order, so its total and the figure in the order list come out
  // the same.
  const auto printed = order(1);
  part(printed, "Vase", 9.45, 3, 1, 2);
  part(printed, "Deckel", 10.0);
  // Only Deckel gets a markup and a quantity of its own; Vase keeps none and so shows the fallback
  // to the shop's margin.
  db->execute("UPDATE order_items SET markup_percent = 100, quantity = 3 WHERE description = 'Deckel'");
  db->execute("INSERT INTO articles (name, article_number, kind, price) VALUES ('Anhänger', 1, 'druck', 12.9)");
  const auto article = db->last_insert_rowid();
  // Gives the article its own cost: 100 g at 35 € per kg is 3.50 € a piece, which the page shows
  // as 7,00 € for the two pieces ordered below.
  db->execute(
      "INSERT INTO article_filaments (article_id, slot, material, color, grams, price_per_kg) "
      "VALUES (?, 1, 'PLA', 'Rot', 100, 35)",
      {article});
  // The article's position already holds the price of both pieces, 2 × 12.90 = 25.80. The total
  // must stay 25.80, with no margin put on top.
  const auto standard = order(2, ", order_type", ", 'standard'");
  db->execute(
      "INSERT INTO order_items (order_id, description, item_price, price_suggestion, quantity, article_id) "
      "VALUES (?, 'Anhänger', 25.8, 25.8, 2, ?)",
      {standard, article});
  auto c = context(printed);
  // 9,45 € at 40 % margin: 15,75 €; 10,00 € for 3 pieces at 100 % markup: 6,67 € a piece.
  EXPECT_DOUBLE_EQ(at(c, "total_suggestion").to_double(), 15.75 + 20.01);
  // Needs no commit here, since context() has already committed the rows.
  const std::string page = client->get("/auftraege/" + std::to_string(printed)).data();
  EXPECT_NE(page.find("Selbstkosten 9,45 €, mit 40 % Marge (Voreinstellung): 15,75 €"), std::string::npos);
  // A markup of 100 % on the cost equals a margin of 50 % of the price. The piece price is rounded
  // before it is multiplied: 20.00 / 3 gives 6.67, and 3 × 6.67 is 20.01, not 20.00.
  EXPECT_NE(page.find("Selbstkosten 10,00 €, mit 50 % Marge: 20,01 €"), std::string::npos);
  // Building the context and the page must not write the marked-up price back, or the margin would
  // be added again at the next view.
  EXPECT_DOUBLE_EQ(db->scalar("SELECT price_suggestion FROM order_items WHERE description = 'Vase'").as_double(), 9.45);

  c = context(standard);
  EXPECT_DOUBLE_EQ(at(c, "total_suggestion").to_double(), 25.8);
  const std::string positions = client->get("/auftraege/" + std::to_string(standard)).data();
  EXPECT_NE(positions.find("<td class=\"num\">7,00 €</td>"), std::string::npos) << "2 × the article's 3,50 €";

  // The order list's suggestion is the same figure with the shipping.
  const std::string list = client->get("/auftraege/").data();
  // 15.75 + 20.01 = 35.76, so list and order page have to round in the same way, piece price
  // first.
  EXPECT_NE(list.find("35,76 €"), std::string::npos);
}

// Each case builds a fresh order and names the state it must show. The offer cases at the end
// belong together: a sent or accepted offer waits for its payment, except that a sent offer to be
// paid in cash at pickup leaves nothing to wait for yet.
TEST_F(OrderPage, PaymentStateRules) {
  struct Case {
    const char* name;
    // Runs only when the loop reaches the case and returns the id of the order it made.
    std::function<std::int64_t()> make;
    const char* expected;
  };
  // Shared by reference: each case raises it before use, so the first order is 101 and the order
  // and invoice numbers never repeat.
  int n = 100;
  const std::vector<Case> cases = {
      {"nothing yet", [&] { return order(++n); }, "keine"},
      {"own order with a payment",
       [&] {
         // The payment is there to show that it is ignored: an own order has no payment state,
         // whatever has been booked on it.
         const auto id = order(++n, ", own_order", ", 1");
         payment(id, 10);
         return id;
       },
       "keine"},
      {"refunded in full",
       [&] {
         const auto id = order(++n);
         // 99.996 is less than half a cent short of 100 and counts as the full amount, so the
         // comparison has to allow for rounding.
         payment(id, 100, 99.996);
         return id;
       },
       "erstattet"},
      {"refunded in part",
       [&] {
         const auto id = order(++n);
         // The counterpart to the case above: 99.99 is a whole cent short and is only a partial
         // refund.
         payment(id, 100, 99.99);
         return id;
       },
       "teilerstattet"},
      {"refund pending at the provider",
       [&] {
         const auto id = order(++n);
         // The session id marks a payment through the provider, and no refund id is stored yet.
         // Until there is one, even a refund of the full 100 leaves the order paid; the cases
         // above have no session and count at once.
         payment(id, 100, 100, "cs_1");
         return id;
       },
       "bezahlt"},
      {"paid through the link, invoice open",
       [&] {
         // The card payment decides, although the invoice itself still has the status 'offen'.
         const auto id = order(++n, ", stripe_paid_at", ", '2026-01-03'");
         invoice(id, "R-" + std::to_string(n), "offen");
         return id;
       },
       "bezahlt"},
      {"invoice paid",
       [&] {
         const auto id = order(++n);
         invoice(id, "R-" + std::to_string(n), "bezahlt");
         return id;
       },
       "bezahlt"},
      {"payment without invoice",
       [&] {
         const auto id = order(++n);
         payment(id, 10);
         return id;
       },
       "bezahlt"},
      {"invoice open with a payment",
       [&] {
         // The same payment of 10 makes an order without an invoice paid. Here the open invoice
         // outweighs it, even though its amount is also 10: the invoice's status decides, not the
         // sum.
         const auto id = order(++n);
         invoice(id, "R-" + std::to_string(n), "offen");
         payment(id, 10);
         return id;
       },
       "wartend"},
      {"payment link", [&] { return order(++n, ", stripe_payment_link_url", ", 'https://pay.example/x'"); }, "wartend"},
      {"outside invoice noted", [&] { return order(++n, ", external_invoice_at", ", '2026-01-02'"); }, "wartend"},
      {"offer accepted", [&] { return order(++n, ", offer_accepted_at", ", '2026-01-02'"); }, "wartend"},
      {"offer sent, cash at pickup",
       [&] { return order(++n, ", offer_sent_at, offer_payment_choice", ", '2026-01-02', 'cash'"); }, "keine"},
      {"offer sent, bank transfer",
       [&] { return order(++n, ", offer_sent_at, offer_payment_choice", ", '2026-01-02', 'bank_transfer'"); },
       "wartend"},
      {"offer sent, no choice", [&] { return order(++n, ", offer_sent_at", ", '2026-01-02'"); }, "wartend"},
  };
  // The order is made while the argument is evaluated, so it exists before payment_of() commits
  // and reads it.
  for (const Case& c : cases) EXPECT_EQ(payment_of(c.make()), c.expected) << c.name;
}

// The facts the page decides its mail and invoice actions by are worked out,
// not fixed: mail needs the sender address and its password, the missing
// company fields count until the order has an invoice, and a contract is a
// fact of standard orders only.
TEST_F(OrderPage, MailInvoiceAndContractFacts) {
  // The three orders differ in type and status so that each condition of the contract fact fails
  // once: a shipped order that is not standard, and a standard order that is only requested.
  const auto shipped_individual = order(1, ", status, order_type", ", 'versendet', 'individual'");
  const auto shipped_standard = order(2, ", status, order_type", ", 'versendet', 'standard'");
  const auto open_standard = order(3, ", status, order_type", ", 'angefragt', 'standard'");
  // Taken before any setting is written; the same check after the loop below shows that the
  // settings alone change the answer.
  EXPECT_FALSE(at(context(shipped_individual), "email_configured").truthy());
  EXPECT_FALSE(at(context(shipped_individual), "standard_contract").truthy()) << "not a standard order";
  EXPECT_TRUE(at(context(shipped_standard), "standard_contract").truthy());
  EXPECT_FALSE(at(context(open_standard), "standard_contract").truthy());
  // No company data is filled in by this test, so fields are reported missing as long as the order
  // has no invoice.
  EXPECT_FALSE(at(context(shipped_individual), "invoice_company_missing").list().empty());

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"confirmation_sender_email", "shop@example.org"}, {"confirmation_sender_app_password", "geheim"}})
    db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
  EXPECT_TRUE(at(context(shipped_individual), "email_configured").truthy());
  // An unpaid invoice is enough. The company settings are untouched, so the list becomes empty
  // through the invoice alone.
  invoice(shipped_individual, "R-2026-0001", "offen");
  EXPECT_TRUE(at(context(shipped_individual), "invoice_company_missing").list().empty()) << "the invoice exists";
}

TEST_F(OrderPage, DocumentsAndFiles) {
  const auto id = order(7);
  db->execute("INSERT INTO order_items (order_id, description) VALUES (?, 'Vase')", {id});
  const auto item = db->last_insert_rowid();
  // The folder names are built from customer number 1 and order number 7, each padded to four
  // digits. Changing either number in the test data means changing this path, or the page finds no
  // files.
  const fs::path folder = data_dir / "kunden" / "K-0001" / "Auftrag-A-0007";
  fs::create_directories(folder / ("Teil-" + std::to_string(item)));
  // Only two of these names are expected in the context: the confirmation with the order number as
  // a document and Skizze.png as a legacy file. The unnumbered confirmation and the old offer must
  // appear in neither list.
  for (const char* name :
       {"Auftragsbestaetigung.pdf", "Auftragsbestaetigung-A-0007.pdf", "Angebot-alt.pdf", "Skizze.png"})
    std::ofstream(folder / name) << "x";
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the context looks at the folder.
  std::ofstream(folder / ("Teil-" + std::to_string(item)) / "modell.stl") << "solid";
  invoice(id, "R-2026-0007", "offen");
  // Must be read before the correction is inserted, because that moves last_insert_rowid() on.
  const auto inv = db->last_insert_rowid();
  invoice(id, "K-2026-0001", "offen", inv);

  auto c = context(id);
  const auto& documents = at(c, "documents").list();
  // The confirmation, then the invoice and its correction invoice, whose PDFs
  // the invoice route prints when they are first downloaded.
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[0].dict().find(std::string_view("name"))->str(), "Auftragsbestaetigung-A-0007.pdf");
  const auto url_of = [&](std::size_t i) { return documents[i].dict().find(std::string_view("download_url"))->str(); };
  EXPECT_EQ(url_of(1), "/rechnungen/" + std::to_string(inv) + "/pdf");
  // Relies on the correction being the very next row after the invoice, so no other invoice may be
  // inserted between the two.
  EXPECT_EQ(url_of(2), "/rechnungen/" + std::to_string(inv + 1) + "/pdf");
  const auto& legacy = at(c, "legacy_files").list();
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].dict().find(std::string_view("name"))->str(), "Skizze.png");
  // The correction is listed as a credit note and must not displace the invoice itself, which the
  // next line checks.
  EXPECT_EQ(at(c, "credit_notes").list().size(), 1u);
  EXPECT_FALSE(at(c, "invoice").is_none());
  // The dictionary is keyed by the item's id as an integer, so a text key would not do. The
  // pointer is null when the part has no entry, hence the ASSERT before it is used.
  const auto* files = at(c, "item_files").dict().find(jinja::Value(static_cast<long long>(item)));
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->list().size(), 1u);

  // With an offer number, the offer PDF is the document, when it exists.
  db->execute("UPDATE orders SET offer_number = 'AN-2026-0003' WHERE id = ?", {id});
  // The confirmation still lies in the folder, but with an offer number it is no longer listed,
  // and the offer's own PDF does not exist yet.
  EXPECT_EQ(at(context(id), "documents").list().size(), 2u) << "only the two invoices";
  std::ofstream(folder / "Angebot-AN-2026-0003.pdf") << "pdf";
  // Replaces the dictionary that documents, url_of and legacy refer into, so the values are looked
  // up anew from here on.
  c = context(id);
  ASSERT_EQ(at(c, "documents").list().size(), 3u);
  EXPECT_EQ(at(c, "documents").list()[0].dict().find(std::string_view("download_url"))->str(),
            "/auftraege/" + std::to_string(id) + "/angebot/pdf?download=1");
}

TEST_F(OrderPage, PageAnswers) {
  // An unknown id leads back to the list instead of an error page. The notice appears on the next
  // page the same client loads, so the order of the two calls matters.
  auto r = client->get("/auftraege/99999");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/auftraege/");
  EXPECT_TRUE(has(client->get("/auftraege/").body, "Auftrag wurde nicht gefunden."));

  const auto id = order(7, ", status", ", 'in_arbeit'");
  part(id, "Vase", 12);
  // The rows test how the timeline copes with its data: a refund with an amount, one whose
  // metadata is not valid JSON and must not break the page, and an event type the page has no text
  // for.
  db->execute(
      "INSERT INTO order_status_history (order_id, event_type, new_status, metadata_json, created_at) VALUES "
      "(?, 'order_created', 'angefragt', NULL, '2026-01-01 10:00:00'), "
      "(?, 'status_reset', 'in_arbeit', NULL, '2026-01-02 10:00:00'), "
      "(?, 'stripe_refund', NULL, '{\"amount\": 12.5}', '2026-01-03 10:00:00'), "
      "(?, 'stripe_refund', NULL, 'kein json', '2026-01-03 11:00:00'), "
      "(?, 'eigenes_ereignis', NULL, NULL, '2026-01-04 10:00:00')",
      {id, id, id, id, id});
  // Needed because this test goes straight to the client, without context() to commit for it.
  db->commit();
  r = client->get("/auftraege/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "A-0007"));
  EXPECT_TRUE(has(r.body, "Vase"));
  EXPECT_TRUE(has(r.body, "Status zurückgesetzt auf „In Fertigung“"));
  // The 12.5 comes from the event's JSON and is printed with a decimal comma and two places.
  EXPECT_TRUE(has(r.body, "Über Stripe erstattet (12,50 €)"));
  // An event without a text of its own is shown under its stored name rather than dropped.
  EXPECT_TRUE(has(r.body, "eigenes_ereignis"));
}

// An article position shows its article's thumbnail; one whose article has
// none, and a part of no article, show no picture.
TEST_F(OrderPage, ArticlePositionShowsTheArticlesThumbnail) {
  // The test creates no picture file. It looks only at the link in the page and never requests the
  // image.
  db->execute(
      "INSERT INTO articles (kind, name, article_number, thumb) VALUES ('druck', 'Vase', 1, "
      "'3mf:Metadata/plate_1.png')");
  const auto pictured = db->last_insert_rowid();
  db->execute("INSERT INTO articles (kind, name, article_number) VALUES ('druck', 'Schale', 2)");
  const auto bare = db->last_insert_rowid();
  const auto id = order(8, ", status", ", 'in_arbeit'");
  // The third position has no article at all, while the second has one without a thumbnail; both
  // must stay without a picture, for different reasons.
  db->execute(
      "INSERT INTO order_items (order_id, description, article_id, sort_order) VALUES "
      "(?, 'Vase blau', ?, 1), (?, 'Schale', ?, 2), (?, 'Eigenes Teil', NULL, 3)",
      {id, pictured, id, bare, id});
  db->commit();
  const auto r = client->get("/auftraege/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string thumb = "/artikel/" + std::to_string(pictured) + "/miniatur";
  EXPECT_TRUE(has(r.body, "<img class=\"part-thumb\" src=\"" + thumb + "\""));
  EXPECT_FALSE(has(r.body, "/artikel/" + std::to_string(bare) + "/miniatur"));
  // Counts the images, since the two checks above would miss one with an empty or wrong address.
  // The search goes on at at + 1, or it would find the same place forever; the loop's at hides the
  // helper of that name.
  std::size_t pictures = 0;
  for (std::size_t at = r.body.find("class=\"part-thumb\""); at != std::string::npos;
       at = r.body.find("class=\"part-thumb\"", at + 1))
    ++pictures;
  EXPECT_EQ(pictures, 1u);
}

// The way into abort, cancellation and withdrawal, by the order's state.
TEST_F(OrderPage, EndOfOrderControlsByState) {
  // The last case repeats 'in_arbeit' for an own order: the same status that offers the abort
  // button to a customer's order offers none there.
  struct Case {
    const char* status;
    bool own;
    bool abort_button;
    bool finalize_link;
  } cases[] = {
      // A shipped individual order can no longer be cancelled: no button that could only refuse.
      {"angefragt", false, true, false},      {"in_arbeit", false, true, false},  {"versendet", false, false, false},
      {"widerruf_offen", false, false, true}, {"storniert", false, false, false}, {"in_arbeit", true, false, false},
  };
  int number = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.own ? " own" : ""));
    // Written out instead of using order(), which would always file the order under anna.
    db->execute("INSERT INTO orders (order_number, customer_id, status, own_order) VALUES (?, ?, ?, ?)",
                {number++, c.own ? internal : anna, c.status, c.own ? 1 : 0});
    const std::string id = std::to_string(db->last_insert_rowid());
    db->commit();
    const auto r = client->get("/auftraege/" + id);
    ASSERT_EQ(r.status, 200);
    // Comparing with the expected flag checks absence as strictly as presence. The form's address
    // is matched up to its closing quote; the link below is left open, so a query may follow.
    EXPECT_EQ(has(r.body, "action=\"/auftraege/" + id + "/abbrechen\""), c.abort_button);
    EXPECT_EQ(has(r.body, "href=\"/auftraege/" + id + "/widerruf/abschliessen"), c.finalize_link);
  }
}

// The offer mail is offered only while the order waits for the customer's
// answer to its offer.
TEST_F(OrderPage, OfferMailOnlyWhileTheOfferIsOpen) {
  // SetUp() gives anna no address, and without one no case could offer the mail.
  db->execute("UPDATE customers SET email = 'anna@example.org' WHERE id = ?", {anna});
  db->execute("INSERT INTO customers (name, customer_number) VALUES ('Ohne Adresse', 2)");
  const std::int64_t no_mail = db->last_insert_rowid();
  struct Case {
    const char* name;
    const char* status;
    // Pasted into an UPDATE after order_type, so a non-empty text must start with a comma. The
    // numbered offer takes today's date from the database, so the case does not age with the
    // calendar.
    const char* columns;  // further order columns, as ", col = value"
    // The first three add a payment, a paid invoice or the customer without an address; offered is
    // the expected result.
    bool paid, invoiced, without_mail, offered;
  } cases[] = {
      {"open offer", "angefragt", "", false, false, false, true},
      {"already sent once", "angefragt", ", offer_sent_at = '2026-01-01 10:00:00'", false, false, false, true},
      {"numbered, paid in cash", "angefragt",
       ", offer_number = '2026-0001', offer_created_at = date('now', 'localtime'), offer_payment_choice = 'cash'",
       false, false, false, true},
      {"no mail address", "angefragt", "", false, false, true, false},
      {"paid by hand", "angefragt", "", true, false, false, false},
      {"paid by card", "angefragt", ", stripe_paid_at = '2026-01-02 10:00:00'", false, false, false, false},
      {"invoiced", "angefragt", "", false, true, false, false},
      {"invoiced outside", "angefragt", ", external_invoice_number = 'R-9'", false, false, false, false},
      {"in the workshop", "in_arbeit", "", false, false, false, false},
      {"paid, invoiced, completed", "fertig", "", true, true, false, false},
      {"expired", "abgelaufen", "", false, false, false, false},
  };
  int number = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = order(number, ", status", ", '" + std::string(c.status) + "'");
    // Sets the type for each case, so that it is never the reason why the mail is missing.
    db->execute(std::string("UPDATE orders SET order_type = 'individual'") + c.columns + " WHERE id = ?", {id});
    if (c.without_mail) db->execute("UPDATE orders SET customer_id = ? WHERE id = ?", {no_mail, id});
    part(id, "Vase", 12);
    // part() stores only the suggestion. The agreed price is set here so that a missing price
    // cannot be what hides the mail.
    db->execute("UPDATE order_items SET item_price = 12 WHERE order_id = ?", {id});
    if (c.paid) payment(id, 12);
    if (c.invoiced) invoice(id, "R-2026-00" + std::to_string(number), "bezahlt");
    // Raised only after its last use: the order and its invoice share the number, such as 40 and
    // R-2026-0040.
    ++number;
    db->commit();
    const auto r = client->get("/auftraege/" + std::to_string(id));
    ASSERT_EQ(r.status, 200);
    // The address and the label are checked separately, so neither may be left behind without the
    // other.
    EXPECT_EQ(has(r.body, "/auftraege/" + std::to_string(id) + "/angebot/senden"), c.offered);
    EXPECT_EQ(has(r.body, "Angebot per E-Mail senden"), c.offered);
  }
}

}  // namespace
