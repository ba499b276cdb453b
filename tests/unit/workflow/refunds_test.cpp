// Refund marks on an order's payments: a refund spread over the payments
// newest first and never above a payment's own amount, fields given by name
// (left out keeps, nothing clears), the provider reference on the newest
// payment only, a later refund replacing an earlier one, and an order
// without payment.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/workflow/refunds.h"
#include "fixture.h"

namespace {

namespace wf = app::workflow;

class Refunds : public workflow_test::WorkflowApp {
 protected:
  Refunds() : WorkflowApp("norvelka-refunds") {}

  // Payments of the order, oldest first; returns their ids.
  std::vector<std::int64_t> pay(std::int64_t order, const std::vector<double>& amounts) {
    std::vector<std::int64_t> ids;
    for (double amount : amounts) {
      db->execute("INSERT INTO payments (order_id, amount, paid_at) VALUES (?, ?, '2026-12-01')", {order, amount});
      ids.push_back(db->last_insert_rowid());
    }
    db->commit();
    return ids;
  }
  // The refunded amount of each payment of the order, oldest first.
  std::vector<std::optional<double>> marked(std::int64_t order) {
    std::vector<std::optional<double>> out;
    for (const sql::Row& r : db->query("SELECT refunded_amount FROM payments WHERE order_id = ? ORDER BY id", {order}))
      out.push_back(r.get<std::optional<double>>("refunded_amount"));
    return out;
  }
  sql::Row payment(std::int64_t id) { return *db->query_one("SELECT * FROM payments WHERE id = ?", {id}); }
  void apply(std::int64_t order, const wf::RefundMarks& marks) {
    wf::_apply_refund_to_payment(*db, order, marks);
    db->commit();
  }
};

TEST_F(Refunds, AmountIsSpreadNewestFirstAndNeverAboveAPayment) {
  struct Case {
    std::vector<double> payments;  // oldest first
    double refund;
    std::vector<std::optional<double>> expected;  // oldest first
  };
  const std::vector<Case> cases = {
      {{30, 20}, 40, {20.0, 20.0}},  // the newest alone would show 40 on a payment of 20
      {{20, 30}, 40, {10.0, 30.0}},
      {{30, 20}, 10, {std::nullopt, 10.0}},  // the older payment stays unmarked
      {{30, 20}, 50, {30.0, 20.0}},
      {{30, 20}, 70, {30.0, 20.0}},           // more than was paid: the rest stays unmarked
      {{19.99, 0.01}, 10.004, {9.99, 0.01}},  // cents
      {{100}, 0, {0.0}},                      // a refund of 0 is still written on the newest payment
  };
  int number = 1;
  for (const Case& c : cases) {
    const std::int64_t order = add_order(number++, "in_arbeit");
    pay(order, c.payments);
    apply(order, {.refunded_amount = c.refund, .refund_reason = "stornierung"});
    EXPECT_EQ(marked(order), c.expected) << "refund " << c.refund;
  }
}

TEST_F(Refunds, EveryPaymentThatTakesAShareGetsTheGivenFields) {
  const std::int64_t order = add_order(1, "in_arbeit");
  const std::int64_t credit = add_invoice(order, "RK-2026-0001");
  const auto ids = pay(order, {30, 20, 5});  // 5 is the newest
  db->execute("UPDATE payments SET stripe_refund_id = 're_old' WHERE id = ?", {ids[1]});
  db->commit();
  apply(order, {.refunded_amount = 20.0, .refund_reason = "kulanz", .credit_note_id = credit, .refund_note = "Teil"});

  for (std::int64_t id : {ids[1], ids[2]}) {
    const sql::Row p = payment(id);
    EXPECT_TRUE(p["refunded_at"].is_text());
    EXPECT_EQ(p["refund_reason"].as_text(), "kulanz");
    EXPECT_EQ(p["credit_note_id"].as_int(), credit);
    EXPECT_EQ(p["refund_note"].as_text(), "Teil");
  }
  EXPECT_EQ(payment(ids[1])["stripe_refund_id"].as_text(), "re_old");  // not given: kept
  const sql::Row untouched = payment(ids[0]);
  for (const char* column : {"refunded_amount", "refunded_at", "refund_reason", "credit_note_id", "refund_note"})
    EXPECT_TRUE(untouched[column].is_null()) << column;
}

TEST_F(Refunds, FieldsWithoutAmountGoToTheNewestPaymentOnly) {
  const std::int64_t order = add_order(1, "in_arbeit");
  const auto ids = pay(order, {30, 20});
  apply(order, {.refunded_amount = 40.0, .refund_reason = "stornierung", .refund_note = "Notiz"});
  const sql::Row before = payment(ids[1]);

  apply(order, {.stripe_refund_id = "re_123"});
  sql::Row after = payment(ids[1]);
  EXPECT_EQ(after["stripe_refund_id"].as_text(), "re_123");
  for (const char* column : {"refunded_amount", "refunded_at", "refund_reason", "credit_note_id", "refund_note"})
    EXPECT_EQ(after[column], before[column]) << column;
  EXPECT_TRUE(payment(ids[0])["stripe_refund_id"].is_null());

  // A reference emptied by hand comes as nothing and clears; a note left out stays.
  apply(order, {.stripe_refund_id = std::nullopt});
  after = payment(ids[1]);
  EXPECT_TRUE(after["stripe_refund_id"].is_null());
  EXPECT_EQ(after["refund_note"].as_text(), "Notiz");
  apply(order, {.refund_note = nullptr});
  EXPECT_TRUE(payment(ids[1])["refund_note"].is_null());
}

TEST_F(Refunds, CallWithoutFieldsOrWithoutPaymentChangesNothing) {
  const std::int64_t paid = add_order(1, "in_arbeit");
  pay(paid, {30});
  const std::int64_t unpaid = add_order(2, "in_arbeit");
  const std::int64_t changes = db->total_changes();
  wf::_apply_refund_to_payment(*db, paid, {});
  wf::_apply_refund_to_payment(*db, unpaid, {.refunded_amount = 10.0, .refund_reason = "stornierung"});
  EXPECT_EQ(db->total_changes(), changes);
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(Refunds, LaterRefundReplacesTheEarlierOne) {
  const std::int64_t order = add_order(1, "in_arbeit");
  const auto ids = pay(order, {30, 20});
  apply(order, {.refunded_amount = 40.0, .refund_reason = "stornierung"});
  apply(order, {.refunded_amount = 10.0, .refund_reason = "widerruf"});
  EXPECT_EQ(marked(order), (std::vector<std::optional<double>>{std::nullopt, 10.0}));
  EXPECT_TRUE(payment(ids[0])["refund_reason"].is_null());
  EXPECT_EQ(payment(ids[1])["refund_reason"].as_text(), "widerruf");

  // An amount given as nothing clears the refund; the time is stamped as for any amount.
  apply(order, {.refunded_amount = 40.0});
  apply(order, {.refunded_amount = std::nullopt});
  EXPECT_EQ(marked(order), (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
  EXPECT_TRUE(payment(ids[1])["refunded_at"].is_text());
  EXPECT_TRUE(payment(ids[0])["refunded_at"].is_null());
}

TEST_F(Refunds, NotCommittedByItself) {
  const std::int64_t order = add_order(1, "in_arbeit");
  pay(order, {30});
  db->execute("BEGIN IMMEDIATE");
  wf::_apply_refund_to_payment(*db, order, {.refunded_amount = 10.0});
  db->rollback();
  EXPECT_EQ(marked(order), (std::vector<std::optional<double>>{std::nullopt}));
}

TEST_F(Refunds, RefundPaymentIsTheNewestRow) {
  const std::int64_t order = add_order(1, "in_arbeit");
  EXPECT_FALSE(wf::_refund_payment(*db, order));
  const auto ids = pay(order, {30, 20});
  const auto newest = wf::_refund_payment(*db, order);
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)["id"].as_int(), ids[1]);
  EXPECT_FALSE(wf::_stripe_refund_available(*db, order));
}

}  // namespace
