// The payment actions of an order page through the test client against the
// loopback provider double: what a new link holds, the link actions with
// their messages (removing or replacing a link never loses a payment made
// through it), and the invoice of a paid order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/payment_poller.h"
#include "app/payments/order_links.h"
#include "app/stripe_client.h"
#include "common/log_catcher.h"
#include "fixture.h"
#include "peers/stripe_double.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "web/context.h"

namespace {

namespace sc = app::stripe_client;
namespace pay = app::payments;

// Shared by the refusals to create or replace a link. Like the next constant it lacks the "error:
// " that the tests put in front.
const std::string CAPTURED =
    "Für diesen Auftrag ist die Zahlung bereits erfasst – ein Zahlungslink ist nicht mehr nötig.";
// Expected both when the payment was already recorded and when it is discovered only during the
// removal.
const std::string PAID_CANCEL = "Zahlungslink kann nicht entfernt werden, da bereits bezahlt wurde.";

// Most cases build an order, bring it into a state at the provider double and in the database,
// post an action and compare its messages. What the database and the double hold afterwards shows
// whether a refusal really left things alone.
class OrderLinks : public payments_test::OrderPaymentApp {
 protected:
  OrderLinks() : OrderPaymentApp("order-links") {}

  // An order "angefragt" with the given parts (description, price) and shipping.
  std::int64_t add_order(const std::vector<std::pair<std::string, sql::Value>>& parts, sql::Value shipping = 4.9,
                         sql::Value method = "DHL", const std::string& type = "individual") {
    db->execute("INSERT INTO orders (customer_id, order_type, shipping_method, shipping_cost) VALUES (?, ?, ?, ?)",
                {anna, type, method, shipping});
    // Has to be read before the parts are inserted, because each insert changes the last row id.
    const std::int64_t id = db->last_insert_rowid();
    int sort = 0;
    // The running sort_order keeps the parts in the order given, which the expected price lines
    // and the names in messages depend on.
    for (const auto& [description, price] : parts)
      db->execute(
          "INSERT INTO order_items (order_id, description, item_price, quantity, sort_order) "
          "VALUES (?, ?, ?, 1, ?)",
          {id, description, price, sort++});
    db->commit();
    return id;
  }
  // One part at 25.00 plus 4.90 shipping: the 29.90 that payments and invoices are compared with
  // further down.
  std::int64_t vase_order(const std::string& type = "individual") {
    return add_order({{"Vase", 25.0}}, 4.9, "DHL", type);
  }
  // Returns an empty string when the order has no link, so a test can compare with "" instead of
  // handling NULL.
  std::string link_of(std::int64_t id) {
    const sql::Row row = order(id);  // kept: the value is a reference into the row
    const sql::Value& v = row["stripe_payment_link_id"];
    return v.is_text() ? v.as_text() : "";
  }
  // Stores a link on the order without going through the create action. To be paid or switched
  // off, the id has to come from peer.add_link(); the address is only a filler.
  void give_link(std::int64_t id, const std::string& link) {
    db->execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
                {link, id});
    db->commit();
  }
  using Messages = std::vector<std::string>;
  // Links made at the provider (not their switch-offs).
  std::size_t links_made() {
    std::size_t n = 0;
    // Switching a link off is also a POST, to a path below this one, and requests_to() returns it
    // too. Only the exact path counts as a creation.
    for (const auto& r : peer.requests_to("POST", "/v1/payment_links")) n += r.path == "/v1/payment_links";
    return n;
  }
};

// ---------------------------------------------------------------------------
// What a link holds

TEST_F(OrderLinks, LineItems) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, sql::Value>> parts;
    sql::Value shipping, method, final_price;
    std::vector<std::string> lines;  // "description amount"; empty: none
  };
  // Single lines are used only if they add up to what the customer has to pay. 12.50 + 7.50 + 4.90
  // is 24.90, so a final price of 20 leaves no lines. 12.499999 + 7.50 + 4.90 against 24.90
  // differs by far less than a cent and keeps them. A part priced 0 or not at all gives up the
  // lines as well, and shipping alone is no list.
  const Case cases[] = {
      {"parts and shipping",
       {{"Vase", 12.5}, {"Schale", 7.5}},
       4.9,
       "DHL",
       nullptr,
       {"Vase 12.50", "Schale 7.50", "Versand (DHL) 4.90"}},
      {"no shipping method",
       {{"Vase", 12.5}, {"Schale", 7.5}},
       4.9,
       "",
       nullptr,
       {"Vase 12.50", "Schale 7.50", "Versand 4.90"}},
      {"shipping 0", {{"Vase", 12.5}}, 0.0, "DHL", nullptr, {"Vase 12.50"}},
      {"shipping empty", {{"Vase", 12.5}}, nullptr, nullptr, nullptr, {"Vase 12.50"}},
      {"final price overrides", {{"Vase", 12.5}, {"Schale", 7.5}}, 4.9, "DHL", 20.0, {}},
      {"differs beyond the cent",
       {{"Vase", 12.499999}, {"Schale", 7.5}},
       4.9,
       "DHL",
       24.9,
       {"Vase 12.50", "Schale 7.50", "Versand (DHL) 4.90"}},
      {"no parts", {}, 4.9, "DHL", nullptr, {}},
      {"part priced 0", {{"Vase", 12.5}, {"Schale", 0.0}}, 4.9, "DHL", nullptr, {}},
      {"part without price", {{"Vase", 12.5}, {"Schale", nullptr}}, 4.9, "DHL", nullptr, {}},
  };
  // The function is called directly, so the test opens the context that a request would bring.
  web::AppContext ctx(*application);
  for (const Case& c : cases) {
    const std::int64_t id = add_order(c.parts, c.shipping, c.method);
    // A null here means no final price; the parts and the shipping then make up the amount.
    db->execute("UPDATE orders SET final_price = ? WHERE id = ?", {c.final_price, id});
    db->commit();
    const auto items = pay::detail::_order_line_items(*db, order(id));
    std::vector<std::string> lines;
    if (items)
      for (const auto& item : *items) {
        char amount[32];
        // Two decimals are enough for the comparison: 12.499999 becomes "12.50".
        std::snprintf(amount, sizeof amount, "%.2f", item.amount);
        lines.push_back(item.description + " " + amount);
      }
    EXPECT_EQ(lines, c.lines) << c.name;
    // Tells a missing result from an empty list, which the comparison of the lines alone would
    // treat alike.
    EXPECT_EQ(items.has_value(), !c.lines.empty()) << c.name;
  }
}

TEST_F(OrderLinks, LinkAddressWithPrefilledEmail) {
  const std::string url = "https://buy.stripe.com/test_1";
  EXPECT_EQ(pay::detail::_payment_link_url(url, "anna@example.org"), url + "?prefilled_email=anna%40example.org");
  // A bare plus in a query string can be read as a blank, so it has to become %2B. Dots and
  // hyphens stay as they are.
  EXPECT_EQ(pay::detail::_payment_link_url(url, "anna.m-x+shop@example.org"),
            url + "?prefilled_email=anna.m-x%2Bshop%40example.org");
  // Without an address the parameter is left out altogether.
  EXPECT_EQ(pay::detail::_payment_link_url(url, ""), url);
}

// ---------------------------------------------------------------------------
// Creating a link

TEST_F(OrderLinks, CreateWithoutKeyStoresNothing) {
  // set_key() is deliberately not called; the refusal has to come before any request goes out.
  const std::int64_t id = vase_order();
  EXPECT_EQ(post(id, "zahlungslink/erstellen"),
            Messages{"error: Stripe-Zahlungslinks sind nicht eingerichtet oder unter Einstellungen → Zahlungsarten "
                     "ausgeschaltet."});
  EXPECT_EQ(link_of(id), "");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(OrderLinks, CreateSendsTheLinesAndStoresThePrefilledAddress) {
  set_key();
  const std::int64_t id = vase_order();
  EXPECT_EQ(post(id, "zahlungslink/erstellen"), Messages{"success: Zahlungslink wurde erstellt."});
  const auto prices = peer.requests_to("POST", "/v1/prices");
  // One price is created for each line, the part first and the shipping after it; the link comes
  // afterwards.
  ASSERT_EQ(prices.size(), 2u);
  // The provider takes whole cents: 25.00 is sent as 2500, and 4.90 below as 490.
  EXPECT_EQ(prices[0].param("unit_amount"), "2500");
  EXPECT_EQ(prices[0].param("product_data[name]"), "Vase");
  EXPECT_EQ(prices[1].param("unit_amount"), "490");
  EXPECT_EQ(prices[1].param("product_data[name]"), "Versand (DHL)");
  const auto links = peer.requests_to("POST", "/v1/payment_links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].param("metadata[order_id]"), std::to_string(id));
  // The link accepts one completed checkout, so the same order cannot be paid twice through it.
  EXPECT_EQ(links[0].param("restrictions[completed_sessions][limit]"), "1");
  const sql::Row o = order(id);
  // The stored address is the provider's own with the customer's e-mail appended, so the checkout
  // opens with it filled in.
  EXPECT_EQ(
      o["stripe_payment_link_url"].as_text(),
      "https://buy.stripe.com/test_" + o["stripe_payment_link_id"].as_text() + "?prefilled_email=anna%40example.org");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM order_status_history WHERE order_id = ? AND event_type = 'payment_pending'", {id}),
      1);
}

// A digital order's link asks for the consent to deliver at once and shows
// the checkout notice; other orders' links carry neither.
TEST_F(OrderLinks, DigitalLinksCarryConsentAndNotice) {
  set_key();
  set("company_name", "Druckwerk");
  // The digital order is posted first, which makes it links[0] and the standard order links[1]
  // below.
  post(vase_order("digital"), "zahlungslink/erstellen");
  post(vase_order("standard"), "zahlungslink/erstellen");
  const auto links = peer.requests_to("POST", "/v1/payment_links");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].param("consent_collection[terms_of_service]"), "required");
  const auto consent = links[0].param("custom_text[terms_of_service_acceptance][message]");
  // param() gives an optional. The assertion stops the test here, before an absent text is
  // dereferenced.
  ASSERT_TRUE(consent);
  EXPECT_NE(consent->find("dass Druckwerk vor Ablauf der Widerrufsfrist"), std::string::npos) << *consent;
  const auto notice = links[0].param("custom_text[submit][message]");
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("unmittelbar nach Zahlungseingang per E-Mail"), std::string::npos) << *notice;
  // An empty optional means that the parameter was not sent at all, not that it was sent empty.
  EXPECT_FALSE(links[1].param("consent_collection[terms_of_service]"));
  EXPECT_FALSE(links[1].param("custom_text[submit][message]"));
}

TEST_F(OrderLinks, CreateFallsBackToOneLineWithTheTitle) {
  set_key();
  const std::int64_t id = add_order({{"Vase", 12.5}, {"Schale", 7.5}});
  // The lines come to 24.90 but the customer pays 20, so they cannot be sent singly. One price of
  // 2000 cents takes their place, under a title that contains the part's name.
  db->execute("UPDATE orders SET final_price = 20 WHERE id = ?", {id});
  db->commit();
  EXPECT_EQ(post(id, "zahlungslink/erstellen"), Messages{"success: Zahlungslink wurde erstellt."});
  const auto prices = peer.requests_to("POST", "/v1/prices");
  ASSERT_EQ(prices.size(), 1u);
  EXPECT_EQ(prices[0].param("unit_amount"), "2000");
  EXPECT_NE(prices[0].param("product_data[name]").value_or("").find("Vase"), std::string::npos);
}

TEST_F(OrderLinks, CreateRefusals) {
  set_key();
  struct Case {
    const char* name;
    // A function rather than a finished id, so that each order is made just before its own
    // request.
    std::function<std::int64_t()> make;
    std::string message;
  };
  const Case cases[] = {
      {"cancelled order",
       [&] {
         const auto id = vase_order();
         db->execute("UPDATE orders SET status = 'storniert' WHERE id = ?", {id});
         db->commit();
         return id;
       },
       "Auftrag ist abgelaufen - Zahlungslink kann nicht erneut erstellt werden."},
      {"manual payment",
       [&] {
         const auto id = vase_order();
         // The payment is entered by hand and stripe_paid_at stays empty: any payment of the order
         // blocks a new link, not only one made through the provider.
         db->execute(
             "INSERT INTO payments (order_id, payment_number, amount, paid_at) VALUES (?, ?, 29.9, "
             "'2026-01-05')",
             {id, "PAY-M-" + std::to_string(id)});
         db->commit();
         return id;
       },
       CAPTURED},
      {"paid invoice",
       [&] {
         const auto id = vase_order();
         // Here there is no payment row at all; a paid invoice for the order is enough to refuse.
         db->execute(
             "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, "
             "amount) VALUES (?, ?, ?, '2026-01-05', '', 'bezahlt', 29.9)",
             {"R-" + std::to_string(id), id, anna});
         db->commit();
         return id;
       },
       CAPTURED},
      {"no amount", [&] { return add_order({}, nullptr, nullptr); },
       "Für diesen Auftrag ist noch kein Betrag hinterlegt."},
      // The self cost of the part nobody priced is never charged in its place.
      {"part without price",
       [&] {
         const auto id = add_order({{"Vase", 12.5}, {"Schale", nullptr}});
         // Both parts get the suggestion, but only "Schale" lacks a price, so the message names it
         // alone.
         db->execute("UPDATE order_items SET price_suggestion = 9.45 WHERE order_id = ?", {id});
         db->commit();
         return id;
       },
       "Der Zahlungslink lässt sich noch nicht erstellen: „Schale“ hat keinen Preis. Bitte im Auftrag den Preis "
       "eintragen (auch 0,00 € ist ein Preis)."},
      {"no part priced",
       [&] {
         // With no price anywhere, the message lists both parts in their sort order and changes to
         // the plural.
         const auto id = add_order({{"Vase", nullptr}, {"Schale", nullptr}}, nullptr, nullptr);
         db->execute("UPDATE order_items SET price_suggestion = 9.45 WHERE order_id = ?", {id});
         db->commit();
         return id;
       },
       "Der Zahlungslink lässt sich noch nicht erstellen: „Vase“, „Schale“ haben keinen Preis. Bitte im Auftrag die "
       "Preise eintragen (auch 0,00 € ist ein Preis)."},
  };
  for (const Case& c : cases) {
    const std::int64_t id = c.make();
    EXPECT_EQ(post(id, "zahlungslink/erstellen"), Messages{"error: " + c.message}) << c.name;
    // A refusal must not leave a link id behind on the order either.
    EXPECT_EQ(link_of(id), "") << c.name;
  }
  EXPECT_EQ(links_made(), 0u);

  // A part priced 0,00 € is priced; a final price prices every part.
  EXPECT_EQ(post(add_order({{"Vase", 12.5}, {"Schale", 0.0}}), "zahlungslink/erstellen"),
            Messages{"success: Zahlungslink wurde erstellt."});
  // The part has no price of its own; the final price of 30 set next is what gets charged.
  const auto flat = add_order({{"Vase", nullptr}});
  db->execute("UPDATE orders SET final_price = 30 WHERE id = ?", {flat});
  db->commit();
  EXPECT_EQ(post(flat, "zahlungslink/erstellen"), Messages{"success: Zahlungslink wurde erstellt."});

  // A paid correction invoice alone does not block a link.
  const auto id = vase_order();
  // This invoice carries no order_id and so does not count for the order. It exists to be the one
  // the correction refers to.
  db->execute(
      "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, status, amount) "
      "VALUES ('R-1', ?, '2026-01-05', '', 'bezahlt', 29.9)",
      {anna});
  // Read before the next insert, which would replace the last row id.
  const auto first = db->last_insert_rowid();
  // The correction is marked paid and belongs to the order, just like the invoice that blocks a
  // link above. What sets it apart is the reference in credit_for_invoice_id and its negative
  // amount.
  db->execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
      "credit_for_invoice_id) VALUES ('K-1', ?, ?, '2026-01-05', '', 'bezahlt', -29.9, ?)",
      {id, anna, first});
  db->commit();
  EXPECT_EQ(post(id, "zahlungslink/erstellen"), Messages{"success: Zahlungslink wurde erstellt."});
}

TEST_F(OrderLinks, ProviderErrorsOfTheCreation) {
  set_key();
  const std::int64_t id = vase_order();
  // The prices have already been created when this refusal comes. Even so the order keeps no link.
  peer.refuse_next("POST", "/v1/payment_links", "Ungültige Anfrage.");
  EXPECT_EQ(post(id, "zahlungslink/erstellen"), Messages{"error: Stripe-Fehler: Ungültige Anfrage."});
  // The provider gives no reason this time. The message must still say something after
  // "Stripe-Fehler: ", which the length check below makes sure of.
  peer.refuse_next("POST", "/v1/prices", "");
  const Messages m = post(id, "zahlungslink/erstellen");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("error: Stripe-Fehler: ", 0), 0u);
  EXPECT_GT(m[0].size(), std::string("error: Stripe-Fehler: ").size());
  EXPECT_EQ(link_of(id), "");
}

TEST_F(OrderLinks, ReplacingALink) {
  set_key();
  // An unpaid link: switched off, then replaced.
  const std::int64_t id = vase_order("digital");
  // The link exists and is active at the double, but the order learns of it only through
  // give_link().
  const std::string old = peer.add_link();
  give_link(id, old);
  EXPECT_EQ(post(id, "zahlungslink/erstellen"),
            Messages{"success: Zahlungslink wurde erstellt. Die Nachricht mit dem Link kannst du jetzt kopieren."});
  EXPECT_NE(link_of(id), old);
  // The default is true, so an answer without the "active" field fails the check instead of
  // passing as switched off.
  EXPECT_FALSE(peer.link(old).value("active", true));

  // Paid a moment before: the payment is recorded, no new link is made.
  const std::int64_t paid = vase_order();
  const std::string paid_link = peer.add_link();
  give_link(paid, paid_link);
  // Paid at the provider while the order knows nothing of it yet. The create action has to find
  // this out before it touches the link.
  peer.pay_link(paid_link);
  // Forgets the requests so far, so that links_made() below counts only what this one action
  // causes.
  peer.clear_requests();
  EXPECT_EQ(post(paid, "zahlungslink/erstellen"), Messages{"error: " + CAPTURED});
  EXPECT_EQ(link_of(paid), paid_link);
  // The refusal is not without effect: the action records the payment it found, on the order and
  // as one payment row.
  EXPECT_FALSE(order(paid)["stripe_paid_at"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE order_id = ?", {paid}), 1);
  EXPECT_EQ(links_made(), 0u);

  // The provider refuses the switch-off: the old link stays, nothing is made.
  const std::int64_t refused = vase_order();
  const std::string kept = peer.add_link();
  give_link(refused, kept);
  peer.clear_requests();
  // The slash at the end matters: the refusal meets the switch-off of an existing link, whose path
  // continues after it, and not the creation of a new one.
  peer.refuse_next("POST", "/v1/payment_links/", "Gerade nicht.", 500);
  EXPECT_EQ(post(refused, "zahlungslink/erstellen"), Messages{"error: Stripe-Fehler: Gerade nicht."});
  // The old link may still be payable, so the order must keep it; a replacement would lose sight
  // of a payment made through it.
  EXPECT_EQ(link_of(refused), kept);
  EXPECT_EQ(links_made(), 0u);
}

// ---------------------------------------------------------------------------
// Removing a link

TEST_F(OrderLinks, Cancel) {
  set_key();
  struct Case {
    const char* name;
    // The first flag marks the order as paid in the database; the second pays the link only at the
    // provider, so that the action has to ask there.
    bool paid_recorded, paid_unrecorded;
    const char* fault_code;  // refusal of the switch-off; "" none
    bool key;
    std::string message;
    bool removed;
  };
  // A link the provider no longer knows can take no payment, so it counts as removed. Any other
  // refusal keeps it on the order, and so does a missing key, because then the link cannot be
  // switched off.
  const Case cases[] = {
      {"unpaid", false, false, nullptr, true, "success: Zahlungslink wurde entfernt.", true},
      {"unknown at the provider", false, false, "resource_missing", true, "success: Zahlungslink wurde entfernt.",
       true},
      {"payment recorded", true, false, nullptr, true, "error: " + PAID_CANCEL, false},
      {"paid, not yet recorded", false, true, nullptr, true, "error: " + PAID_CANCEL, false},
      {"switch-off refused", false, false, "", true, "error: Stripe-Fehler: Nein.", false},
      {"no key", false, false, nullptr, false,
       "error: Stripe ist nicht eingerichtet (Einstellungen -> Zahlungen & Ausgaben).", false},
  };
  for (const Case& c : cases) {
    // The key is set or deleted in each pass, so no case depends on its place in the table.
    if (c.key)
      set_key();
    else {
      db->execute("DELETE FROM settings WHERE key = ?", {std::string(sc::STRIPE_SECRET_KEY_SETTING)});
      db->commit();
    }
    const std::int64_t id = vase_order();
    const std::string link = peer.add_link();
    give_link(id, link);
    if (c.paid_recorded) {
      db->execute("UPDATE orders SET stripe_paid_at = '2026-01-05 10:00:00' WHERE id = ?", {id});
      db->commit();
    }
    if (c.paid_unrecorded) peer.pay_link(link);
    // The pointer is tested, not the text: nullptr means no refusal, while "" refuses with an
    // empty error code, as "switch-off refused" does.
    if (c.fault_code) peer.refuse_next("POST", "/v1/payment_links/", "Nein.", 404, c.fault_code);
    EXPECT_EQ(post(id, "zahlungslink/entfernen"), Messages{c.message}) << c.name;
    EXPECT_EQ(link_of(id).empty(), c.removed) << c.name;
    // Only the unrecorded payment adds a row, written by the removal itself. The recorded case
    // sets just stripe_paid_at and has no payment row to begin with.
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE order_id = ?", {id}), c.paid_unrecorded ? 1 : 0) << c.name;
  }
  // Without any link the columns are simply cleared.
  const std::int64_t bare = vase_order();
  EXPECT_EQ(post(bare, "zahlungslink/entfernen"), Messages{"success: Zahlungslink wurde entfernt."});
}

// ---------------------------------------------------------------------------
// Checking a link

TEST_F(OrderLinks, CheckAnOrdersLink) {
  set_key();
  const std::int64_t none = add_order({});
  EXPECT_EQ(post(none, "zahlungslink/pruefen"),
            Messages{"error: Für diesen Auftrag gibt es noch keinen Zahlungslink."});

  const std::int64_t id = vase_order();
  // From here one order goes through its whole course: link made, checked unpaid, paid, checked
  // again, and checked once more with nothing left to record.
  EXPECT_EQ(post(id, "zahlungslink/erstellen"), Messages{"success: Zahlungslink wurde erstellt."});
  EXPECT_EQ(post(id, "zahlungslink/pruefen"), Messages{"success: Noch keine Zahlung eingegangen."});
  peer.pay_link(link_of(id));
  EXPECT_EQ(post(id, "zahlungslink/pruefen"), Messages{"success: Zahlung eingegangen – bitte Rechnung erstellen."});
  const sql::Row p = *db->query_one("SELECT * FROM payments");
  EXPECT_EQ(p["payment_number"].as_text(), "PAY-" + year + "-0001");
  EXPECT_DOUBLE_EQ(p["amount"].as_double(), 29.9);
  // The provider's fee is kept with the payment and is also booked as an expense that names the
  // payment number.
  EXPECT_DOUBLE_EQ(p["fee_amount"].as_double(), 0.59);
  EXPECT_EQ((*db->query_one("SELECT description FROM expenses"))["description"].as_text(),
            "Stripe-Gebühr zu PAY-" + year + "-0001");
  // Once the payment is recorded the link is switched off at the provider, but its id stays on the
  // order.
  EXPECT_FALSE(peer.link(link_of(id)).value("active", true));
  EXPECT_EQ(post(id, "zahlungslink/pruefen"), Messages{"success: Zahlung wurde bereits erfasst."});
  EXPECT_EQ(post(id, "zahlungslink/entfernen"), Messages{"error: " + PAID_CANCEL});
  // Checking again and trying to remove the link have added no second payment.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 1);
}

TEST_F(OrderLinks, CheckOutcomes) {
  set_key();
  struct Case {
    const char* name;
    std::string type;
    bool extern_invoices;
    bool expired_late;
    std::string message;
  };
  const Case cases[] = {
      {"invoices outside", "standard", true, false,
       "success: Zahlung eingegangen – Rechnung im externen Programm erstellen."},
      // The delivery's refusal keeps the payment.
      {"digital, delivery refused", "digital", false, false,
       "error: Zahlung eingegangen, die Dateien wurden aber nicht gesendet: "},
      // A late payment waits for the owner's decision; nothing is delivered.
      {"digital, paid after expiry", "digital", false, true,
       "error: Zahlung nach Fristablauf eingegangen – bitte entscheiden."},
  };
  for (const Case& c : cases) {
    set("invoice_mode", c.extern_invoices ? "extern" : "norvelka");
    const std::int64_t id = vase_order(c.type);
    give_link(id, peer.add_link());
    // The order expires only after it has its link, so the payment arrives through a link that was
    // still open.
    if (c.expired_late) {
      db->execute("UPDATE orders SET status = 'abgelaufen' WHERE id = ?", {id});
      db->commit();
    }
    peer.pay_link(link_of(id));
    const Messages m = post(id, "zahlungslink/pruefen");
    ASSERT_EQ(m.size(), 1u) << c.name;
    // Compares the beginning only, because the refused delivery adds its own reason after the
    // colon.
    EXPECT_EQ(m[0].rfind(c.message, 0), 0u) << c.name << ": " << m[0];
    // Whatever the message says, the payment is recorded exactly once; an error in a later step
    // must not undo it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM payments WHERE order_id = ?", {id}), 1) << c.name;
  }
  const std::int64_t id = vase_order();
  give_link(id, peer.add_link());
  // If the provider cannot be asked, the answer is an error and not "Noch keine Zahlung", which
  // would claim something unknown.
  peer.refuse_next("GET", "/v1/checkout/sessions", "Zu viele Anfragen.", 429);
  EXPECT_EQ(post(id, "zahlungslink/pruefen"), Messages{"error: Stripe-Fehler: Zu viele Anfragen."});
}

// The key removed in the settings while an order's link is open: the check
// says that card payments are not set up, as creating and removing a link
// do, and keeps the link for a later key; the poller then leaves the links
// alone and logs nothing, pass after pass.
TEST_F(OrderLinks, CheckAfterTheKeyWasRemoved) {
  set_key();
  const std::int64_t id = vase_order();
  const std::string link = peer.add_link();
  give_link(id, link);
  web::MultiDict clear;
  clear.add("action", "clear");
  // The key is removed through the settings page as an owner would do it, and not deleted from the
  // table as in Cancel.
  ASSERT_EQ(client->post("/einstellungen/stripe", clear).status, 302);
  ASSERT_FALSE(sc::is_configured(*db));
  // Drops the earlier requests, so that the empty list at the end speaks for the actions and the
  // poller after the removal.
  peer.clear_requests();

  const Messages not_set_up{"error: " + std::string(sc::NOT_CONFIGURED_MESSAGE)};
  EXPECT_EQ(post(id, "zahlungslink/pruefen"), not_set_up);
  EXPECT_EQ(post(id, "zahlungslink/entfernen"), not_set_up);
  EXPECT_EQ(link_of(id), link);
  const auto page = client->get("/auftraege/" + std::to_string(id));
  EXPECT_EQ(page.status, 200);
  // The page still offers the check, because the link is still stored on the order.
  EXPECT_NE(page.data().find("Zahlung prüfen"), std::string::npos);

  // Created only now, so that it catches what the poller logs and nothing from the requests
  // before.
  test_common::LogCatcher log;
  for (int pass = 0; pass < 3; ++pass) app::payment_poller::detail::_poll_once(*application);
  EXPECT_EQ(log.records(), std::vector<std::string>{});
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM payments"), 0);
}

TEST_F(OrderLinks, UnknownOrder) {
  for (const char* action :
       {"zahlungslink/erstellen", "zahlungslink/entfernen", "zahlungslink/pruefen", "rechnung/erstellen"})
    EXPECT_EQ(post(999, action), Messages{"error: Auftrag wurde nicht gefunden."}) << action;
  // The preview returns a document and not a message on another page, so an unknown order gets a
  // plain 404.
  EXPECT_EQ(client->get("/auftraege/999/rechnung/vorschau").status, 404);
}

// ---------------------------------------------------------------------------
// Invoice of a paid order

TEST_F(OrderLinks, CreateInvoiceOfAPaidOrder) {
  set_key();
  company();
  const std::int64_t unpaid = vase_order();
  EXPECT_EQ(post(unpaid, "rechnung/erstellen"),
            Messages{"error: Für diesen Auftrag liegt noch keine bestätigte Zahlung vor."});

  const std::int64_t id = vase_order();
  // Brings the order to paid in the usual way: link, payment at the provider, then the check that
  // records it.
  give_link(id, peer.add_link());
  peer.pay_link(link_of(id));
  post(id, "zahlungslink/pruefen");
  // The invoice is created although the message starts with "error": only the mailing failed, for
  // lack of a mail setup, and that does not take the invoice back.
  EXPECT_EQ(post(id, "rechnung/erstellen"),
            Messages{"error: Rechnung „" + year +
                     "-0001“ wurde erstellt, aber nicht versendet: E-Mail-Versand ist "
                     "noch nicht eingerichtet - bitte zuerst unter Einstellungen -> Firma & E-Mail Absenderadresse "
                     "und Passwort hinterlegen."});
  const sql::Row inv = *db->query_one("SELECT * FROM invoices");
  EXPECT_EQ(inv["status"].as_text(), "bezahlt");
  EXPECT_DOUBLE_EQ(inv["amount"].as_double(), 29.9);
  EXPECT_EQ(inv["note"].as_text(), "Bezahlt per Stripe");
  // The payment now points to the invoice, which ties the two records together.
  EXPECT_EQ((*db->query_one("SELECT invoice_id FROM payments"))["invoice_id"].as_int(), inv["id"].as_int());

  // Again: to the existing invoice's page.
  EXPECT_EQ(post(id, "rechnung/erstellen", "/rechnungen/" + std::to_string(inv["id"].as_int())),
            Messages{"error: Für diesen Auftrag existiert bereits eine Rechnung."});
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 1);
}

TEST_F(OrderLinks, InvoicePreviewDrawsNoNumber) {
  company();
  const std::int64_t id = vase_order();
  // The payment time on the order is enough for a preview; no payment row is needed.
  db->execute("UPDATE orders SET stripe_paid_at = '2026-03-01 10:00:00' WHERE id = ?", {id});
  db->commit();
  const auto answer = client->get("/auftraege/" + std::to_string(id) + "/rechnung/vorschau");
  ASSERT_EQ(answer.status, 200) << answer.data().substr(0, 300);
  EXPECT_EQ(answer.headers.get("Content-Type", ""), "application/pdf");
  EXPECT_EQ(answer.headers.get("Content-Disposition", ""), "inline; filename=\"Rechnung-Vorschau.pdf\"");
  EXPECT_EQ(answer.data().rfind("%PDF", 0), 0u);
  // The year's invoice counter has not even been created, so looking at a preview uses up no
  // number.
  EXPECT_FALSE(app::db::get_setting(*db, "next_invoice_number_" + year));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices"), 0);
}

// The order page offers the actions that fit the link's state.
TEST_F(OrderLinks, OrderPageControls) {
  set_key();
  company();
  const std::int64_t id = vase_order();
  const std::string base = "/auftraege/" + std::to_string(id);
  std::string page = client->get(base).data();
  EXPECT_NE(page.find(base + "/zahlungslink/erstellen"), std::string::npos);
  // Without a link there is nothing to check, so that action must be missing while creating and
  // sending are offered.
  EXPECT_EQ(page.find(base + "/zahlungslink/pruefen"), std::string::npos);
  EXPECT_NE(page.find(base + "/angebot/senden"), std::string::npos);
  post(id, "zahlungslink/erstellen");
  page = client->get(base).data();
  // Creating stays on offer beside an open link, because it then replaces the old one.
  for (const char* action : {"/zahlungslink/pruefen", "/zahlungslink/entfernen", "/zahlungslink/erstellen"})
    EXPECT_NE(page.find(base + action), std::string::npos) << action;
  EXPECT_NE(page.find("prefilled_email=anna%40example.org"), std::string::npos);
  peer.pay_link(link_of(id));
  post(id, "zahlungslink/pruefen");
  page = client->get(base).data();
  EXPECT_NE(page.find(base + "/rechnung/erstellen"), std::string::npos);
  EXPECT_NE(page.find(base + "/rechnung/vorschau"), std::string::npos);
  // After the payment the link can no longer be removed, so the page drops the action that the
  // server would refuse anyway.
  EXPECT_EQ(page.find(base + "/zahlungslink/entfernen"), std::string::npos);

  // While a part has no price the page names it in place of the amount and
  // of the buttons that could only refuse.
  const std::int64_t unpriced = add_order({{"Vase", 12.5}, {"Schale", nullptr}});
  // Both parts get a suggestion, yet "Schale" still counts as unpriced and the page must not show
  // a suggested amount in its place.
  db->execute("UPDATE order_items SET price_suggestion = 9.45 WHERE order_id = ?", {unpriced});
  db->commit();
  const std::string there = "/auftraege/" + std::to_string(unpriced);
  page = client->get(there).data();
  // The buttons are gone, and the texts checked next are the same ones the actions themselves
  // would refuse with.
  EXPECT_EQ(page.find(there + "/zahlungslink/erstellen"), std::string::npos);
  EXPECT_EQ(page.find(there + "/angebot/senden"), std::string::npos);
  EXPECT_NE(page.find("Der Zahlungslink lässt sich noch nicht erstellen: „Schale“ hat keinen Preis."),
            std::string::npos);
  EXPECT_NE(page.find("Das Angebot lässt sich noch nicht erstellen: „Schale“ hat keinen Preis."), std::string::npos);
  EXPECT_NE(page.find("<span id=\"amount-missing\">Preis fehlt</span>"), std::string::npos);
  EXPECT_NE(page.find("Noch ohne Preis: „Schale“."), std::string::npos);
}

}  // namespace
