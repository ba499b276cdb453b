// Deleting an order through the test client: the cascade over parts and
// events, the refusals by state, payment and invoice, an own order that an
// invoice still names, and the payment that stays without its order.

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"

namespace {

using workflow_test::Flash;

class Deletion : public workflow_test::WorkflowApp {
 protected:
  Deletion() : WorkflowApp("norvelka-deletion") {}
  bool exists(std::int64_t order) { return db->query_one("SELECT 1 FROM orders WHERE id = ?", {order}).has_value(); }
  int count(const std::string& sql, std::int64_t id) {
    return static_cast<int>((*db->query_one("SELECT COUNT(*) AS n FROM " + sql, {id}))["n"].as_int());
  }
};

TEST_F(Deletion, RequestedOrderGoesWithItsPartsAndEvents) {
  const std::int64_t order = add_order(7, "angefragt");
  db->execute("INSERT INTO order_items (order_id, description) VALUES (?, 'Vase')", {order});
  db->execute("INSERT INTO order_status_history (order_id, event_type) VALUES (?, 'order_created')", {order});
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
  const std::int64_t paid = add_order(2, "angefragt");
  add_payment(paid);
  const std::int64_t expired_invoiced = add_order(3, "abgelaufen");
  add_invoice(expired_invoiced);
  for (const std::int64_t order : {working, paid, expired_invoiced}) {
    const auto response = post(path(order, "loeschen"));
    EXPECT_EQ(location(response), path(order, ""));
    EXPECT_EQ(flashed(), (Flash{"error", blocked}));
    EXPECT_TRUE(exists(order));
  }
  EXPECT_EQ(location(post(path(999, "loeschen"))), "/auftraege/");
  EXPECT_EQ(flashed(), (Flash{"error", "Auftrag wurde nicht gefunden."}));
}

TEST_F(Deletion, OwnOrderNamedByAnInvoiceStaysAndWithoutItGoesKeepingThePayment) {
  const std::int64_t own = add_order(4, "in_arbeit", 1);
  const std::int64_t payment = add_payment(own);
  const std::int64_t invoice = add_invoice(own);
  EXPECT_EQ(location(post(path(own, "loeschen"))), "/auftraege/");
  EXPECT_EQ(flashed(), (Flash{"error", "Auftrag kann nicht gelöscht werden, da noch eine Rechnung zugeordnet ist."}));
  EXPECT_TRUE(exists(own));

  db->execute("DELETE FROM invoices WHERE id = ?", {invoice});
  db->commit();
  post(path(own, "loeschen"));
  EXPECT_EQ(flashed(), (Flash{"success", "Auftrag wurde gelöscht."}));
  EXPECT_FALSE(exists(own));
  const auto row = db->query_one("SELECT order_id FROM payments WHERE id = ?", {payment});
  ASSERT_TRUE(row);
  EXPECT_TRUE((*row)["order_id"].is_null());
}

}  // namespace
