// Deleting an order through the test client: the cascade over parts and
// events, the refusals by state, payment and invoice, an own order that an
// invoice still names, and the payment that stays without its order.

#include <gtest/gtest.h>

#include <string>

#include "app/db/connection.h"
#include "app/stripe_client.h"
#include "fixture.h"
#include "peers/stripe_double.h"

namespace {

using workflow_test::Flash;

// Both helpers look straight into the database over the fixture's connection, so the checks hold
// whatever page the client is sent to.
class Deletion : public workflow_test::WorkflowApp {
 protected:
  Deletion() : WorkflowApp("norvelka-deletion") {}
  bool exists(std::int64_t order) { return db->query_one("SELECT 1 FROM orders WHERE id = ?", {order}).has_value(); }
  // The text is pasted behind FROM, so the caller passes a table and a WHERE clause with exactly
  // one placeholder, which takes the id. COUNT(*) yields a row even when nothing matches, so the
  // result can be read without a check.
  int count(const std::string& sql, std::int64_t id) {
    return static_cast<int>((*db->query_one("SELECT COUNT(*) AS n FROM " + sql, {id}))["n"].as_int());
  }
};

TEST_F(Deletion, RequestedOrderGoesWithItsPartsAndEvents) {
  const std::int64_t order = add_order(7, "angefragt");
  db->execute("INSERT INTO order_items (order_id, description) VALUES (?, 'Vase')", {order});
  db->execute("INSERT INTO order_status_history (order_id, event_type) VALUES (?, 'order_created')", {order});
  // The rows sit in an open transaction of this connection until the commit; another connection
  // would not see them.
  db->commit();
  const auto response = post(path(order, "loeschen"));
  EXPECT_EQ(location(response), "/auftraege/");
  EXPECT_EQ(flashed(), (Flash{"success", "Auftrag wurde gelöscht."}));
  EXPECT_FALSE(exists(order));
  EXPECT_EQ(count("order_items WHERE order_id = ?", order), 0);
  EXPECT_EQ(count("order_status_history WHERE order_id = ?", order), 0);
}

TEST_F(Deletion, RefusedOrdersStay) {
  const std::string blocked = "Löschen nicht möglich, da bereits eine Zahlung oder Rechnung vorliegt.";
  const std::int64_t working = add_order(1, "in_arbeit");
  // An "angefragt" order is deletable on its own, as the test above shows, so the payment alone is
  // the reason here.
  const std::int64_t paid = add_order(2, "angefragt");
  add_payment(paid);
  // The same idea for the invoice: "abgelaufen" alone would allow the deletion.
  const std::int64_t expired_invoiced = add_order(3, "abgelaufen");
  add_invoice(expired_invoiced);
  for (const std::int64_t order : {working, paid, expired_invoiced}) {
    const auto response = post(path(order, "loeschen"));
    // A refused order leads back to its own page; a missing one, further down, has no page and
    // leads to the list.
    EXPECT_EQ(location(response), path(order, ""));
    EXPECT_EQ(flashed(), (Flash{"error", blocked}));
    EXPECT_TRUE(exists(order));
  }
  EXPECT_EQ(location(post(path(999, "loeschen"))), "/auftraege/");
  EXPECT_EQ(flashed(), (Flash{"error", "Auftrag wurde nicht gefunden."}));
}

TEST_F(Deletion, OwnOrderNamedByAnInvoiceStaysAndWithoutItGoesKeepingThePayment) {
  // The last argument makes it an own order. "in_arbeit" would block an ordinary order, but not
  // this one.
  const std::int64_t own = add_order(4, "in_arbeit", 1);
  const std::int64_t payment = add_payment(own);
  const std::int64_t invoice = add_invoice(own);
  // Unlike the refusals above, this one leads to the list although the order is still there.
  EXPECT_EQ(location(post(path(own, "loeschen"))), "/auftraege/");
  EXPECT_EQ(flashed(), (Flash{"error", "Auftrag kann nicht gelöscht werden, da noch eine Rechnung zugeordnet ist."}));
  EXPECT_TRUE(exists(own));

  // Only the invoice goes. The payment stays, so the second attempt also shows that a payment does
  // not hold an own order.
  db->execute("DELETE FROM invoices WHERE id = ?", {invoice});
  db->commit();
  post(path(own, "loeschen"));
  EXPECT_EQ(flashed(), (Flash{"success", "Auftrag wurde gelöscht."}));
  EXPECT_FALSE(exists(own));
  const auto row = db->query_one("SELECT order_id FROM payments WHERE id = ?", {payment});
  // ASSERT, because the next line reads the row and must not run without one.
  ASSERT_TRUE(row);
  EXPECT_TRUE((*row)["order_id"].is_null());
}

// An order with an open card payment link: the link is switched off at the
// provider before the order goes, and a payment made through it just before
// is recorded and keeps the order.
TEST_F(Deletion, OpenPaymentLinkIsSwitchedOffFirst) {
  namespace sc = app::stripe_client;
  test_peers::StripeDouble peer;
  // The address is not tied to the fixture, so the last line of the test puts the default back.
  // The checks in between are EXPECTs, which let the test run on to that line after a failure.
  sc::set_api_base(peer.base());
  const std::string blocked = "Löschen nicht möglich, da bereits eine Zahlung oder Rechnung vorliegt.";
  struct Case {
    const char* name;
    bool key, paid;
    // The pointer decides, not the text: an empty code still arms a refusal, only nullptr leaves
    // the provider willing.
    const char* refusal_code;  // the provider refuses the switch-off; none: it confirms
    Flash flash;
    bool deleted;
  };
  // Both refusals arrive with status 404, so the code makes the difference: "resource_missing"
  // counts as a link that is gone and lets the order go, a 404 without that code keeps it.
  const Case cases[] = {
      {"unpaid link", true, false, nullptr, {"success", "Auftrag wurde gelöscht."}, true},
      {"link unknown at the provider", true, false, "resource_missing", {"success", "Auftrag wurde gelöscht."}, true},
      {"paid just before", true, true, nullptr, {"error", blocked}, false},
      {"switch-off refused", true, false, "", {"error", "Stripe-Fehler: Gerade nicht."}, false},
      {"no key stored", false, false, nullptr, {"success", "Auftrag wurde gelöscht."}, true},
  };
  int number = 20;
  for (const Case& c : cases) {
    // Clears the key of the case before; otherwise "no key stored" would run with it.
    db->execute("DELETE FROM settings WHERE key = ?", {std::string(sc::STRIPE_SECRET_KEY_SETTING)});
    if (c.key) app::db::set_setting(*db, sc::STRIPE_SECRET_KEY_SETTING, peer.key());
    db->commit();
    const std::int64_t order = add_order(number++, "angefragt");
    const std::string link = peer.add_link();
    db->execute("UPDATE orders SET stripe_payment_link_id = ?, stripe_payment_link_url = 'https://pay' WHERE id = ?",
                {link, order});
    db->commit();
    if (c.paid) peer.pay_link(link);
    // Must be armed before the post, since it applies to the next matching request.
    if (c.refusal_code) peer.refuse_next("POST", "/v1/payment_links/", "Gerade nicht.", 404, c.refusal_code);
    post(path(order, "loeschen"));
    EXPECT_EQ(flashed(), c.flash) << c.name;
    EXPECT_EQ(exists(order), !c.deleted) << c.name;
    // The link ends up inactive only with a key and without a refusal. For "resource_missing" and
    // "no key stored" the order is deleted while the double still holds its link as active. A
    // missing field counts as active.
    EXPECT_EQ(!peer.link(link).value("active", true), c.key && (c.refusal_code == nullptr)) << c.name;
    EXPECT_EQ(count("payments WHERE order_id = ?", order), c.paid ? 1 : 0) << c.name;
  }
  sc::set_api_base(std::string(sc::DEFAULT_API_BASE));
}

}  // namespace
