// What a cancellation is computed from: the invoice or, while invoices are
// made outside the program, the sum of the payments; the stage the event log
// shows (also after an undo took production_started away), the chosen stage
// that may rise but never fall below it, and the finished orders that are
// not standard goods.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/workflow/cancellation_basis.h"
#include "fixture.h"

namespace {

namespace wf = app::workflow;

class CancellationBasis : public workflow_test::WorkflowApp {
 protected:
  CancellationBasis() : WorkflowApp("norvelka-cancel-basis") {}
  void pay(std::int64_t order, double amount) {
    db->execute("INSERT INTO payments (order_id, amount, paid_at) VALUES (?, ?, '2026-12-01')", {order, amount});
    db->commit();
  }
  void event(std::int64_t order, const std::string& type) {
    db->execute("INSERT INTO order_status_history (order_id, event_type) VALUES (?, ?)", {order, type});
    db->commit();
  }
};

TEST_F(CancellationBasis, InvoiceOrPaymentsByDocumentMode) {
  struct Case {
    std::string mode;
    bool invoice;
    bool correction_only;  // a correction invoice of the order and no invoice
    std::vector<double> payments;
    bool has_basis;
    double amount;
    bool external;
  };
  const std::vector<Case> cases = {
      {"norvelka", true, false, {50, 30}, true, 10.0, false},
      {"norvelka", false, false, {50, 30}, false, 0, false},  // payments do not stand for an own invoice
      {"norvelka", false, true, {}, false, 0, false},
      {"extern", true, false, {50, 30}, true, 10.0, false},  // an invoice made earlier in the program still counts
      {"extern", false, false, {50, 30}, true, 80.0, true},
      {"extern", false, false, {19.999, 0.004}, true, 20.0, true},
      {"extern", false, false, {}, false, 0, false},
      {"extern", false, true, {}, false, 0, false},
  };
  int number = 1;
  for (const Case& c : cases) {
    set("invoice_mode", c.mode);
    const std::int64_t order = add_order(number++, "in_arbeit");
    db->execute("UPDATE orders SET external_invoice_number = 'EXT-9' WHERE id = ?", {order});
    db->commit();
    if (c.invoice) add_invoice(order, "R-" + std::to_string(number));
    if (c.correction_only) {
      const std::int64_t other = add_order(100 + number, "in_arbeit");
      const std::int64_t original = add_invoice(other, "R-X" + std::to_string(number));
      db->execute(
          "INSERT INTO invoices (invoice_number, customer_id, order_id, issue_date, due_date, "
          "amount, credit_for_invoice_id) VALUES (?, ?, ?, '2026-12-01', '2026-12-01', -10, ?)",
          {"RK-" + std::to_string(number), anna, order, original});
      db->commit();
    }
    for (double amount : c.payments) pay(order, amount);

    const auto basis = wf::storno_basis(*db, order_row(order));
    ASSERT_EQ(basis.has_value(), c.has_basis) << c.mode << " case " << number;
    if (!basis) continue;
    EXPECT_DOUBLE_EQ(basis->amount, c.amount);
    EXPECT_EQ(basis->external, c.external);
    EXPECT_EQ(basis->id.has_value(), !c.external);
    EXPECT_EQ(basis->invoice.has_value(), !c.external);
    if (c.external) {
      EXPECT_EQ(basis->invoice_number, "EXT-9");
    }
  }
}

TEST_F(CancellationBasis, DerivedStageFollowsTheEventLog) {
  const std::int64_t order = add_order(1, "in_arbeit");
  EXPECT_EQ(wf::_derive_storno_stufe(*db, order), 1);
  event(order, "production_started");
  EXPECT_EQ(wf::_derive_storno_stufe(*db, order), 2);
  db->execute("DELETE FROM order_status_history WHERE order_id = ?", {order});  // the undo
  db->commit();
  EXPECT_EQ(wf::_derive_storno_stufe(*db, order), 1);
  event(order, "shipped");  // shipping counts as completion without fertig
  EXPECT_EQ(wf::_derive_storno_stufe(*db, order), 3);
}

TEST_F(CancellationBasis, ChosenStageNeverBelowTheDerivedOne) {
  const std::int64_t order = add_order(1, "in_arbeit");
  event(order, "production_started");
  struct Case {
    std::string method;
    const char* posted;  // nullptr: the field is missing
    int expected;
  };
  const std::vector<Case> cases = {
      {"POST", "1", 2}, {"POST", "2", 2},     {"POST", "3", 3},  {"POST", " 3 ", 3},
      {"POST", "7", 2}, {"POST", "0", 2},     {"POST", "-3", 2}, {"POST", "zwei", 2},
      {"POST", "", 2},  {"POST", nullptr, 2}, {"GET", "3", 2},
  };
  for (const Case& c : cases) {
    // What the form reader hands on: nothing but for a POST, a missing field as empty.
    const std::optional<std::string> posted =
        c.method == "POST" ? std::optional<std::string>(c.posted ? c.posted : "") : std::nullopt;
    EXPECT_EQ(wf::_chosen_storno_stufe(*db, order, posted), c.expected)
        << c.method << " " << (c.posted ? c.posted : "(missing)");
  }
}

TEST_F(CancellationBasis, CompletedOrdersThatAreNotStandardGoods) {
  struct Case {
    std::string type;
    std::string status;
    bool completed;
  };
  const std::vector<Case> cases = {
      {"individual", "versendet", true},  {"individual", "fertig", true},   {"digital", "fertig", true},
      {"digital", "versendet", true},     {"standard", "versendet", false}, {"standard", "fertig", false},
      {"individual", "in_arbeit", false}, {"digital", "angefragt", false},
  };
  int number = 1;
  for (const Case& c : cases) {
    const std::int64_t order = add_order(number++, c.status, 0, "versand", c.type);
    EXPECT_EQ(wf::_completed_custom_order(order_row(order)), c.completed) << c.type << " " << c.status;
  }
}

}  // namespace
