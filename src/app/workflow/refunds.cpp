#include "app/workflow/refunds.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/money.h"
#include "app/stripe_client.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace app::workflow {

namespace {

// The assignments of the given fields other than the amount, in a fixed order.
void add_other_fields(const RefundMarks& marks, std::vector<std::string>& assignments,
                      std::vector<sql::Value>& values) {
  if (marks.refund_reason.given()) {
    assignments.emplace_back("refund_reason = ?");
    values.emplace_back(marks.refund_reason.value());
  }
  if (marks.stripe_refund_id.given()) {
    assignments.emplace_back("stripe_refund_id = ?");
    values.emplace_back(marks.stripe_refund_id.value());
  }
  if (marks.credit_note_id.given()) {
    assignments.emplace_back("credit_note_id = ?");
    values.emplace_back(marks.credit_note_id.value());
  }
  if (marks.refund_note.given()) {
    assignments.emplace_back("refund_note = ?");
    values.emplace_back(marks.refund_note.value());
  }
}

void update_payment(sql::Connection& db, std::int64_t payment_id, const std::vector<std::string>& assignments,
                    std::vector<sql::Value> values) {
  if (assignments.empty()) return;
  std::string sql = "UPDATE payments SET ";
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (i) sql += ", ";
    sql += assignments[i];
  }
  sql += " WHERE id = ?";
  values.emplace_back(payment_id);
  db.execute(sql, sql::Params(std::move(values)));
}

}  // namespace

void _apply_refund_to_payment(sql::Connection& db, std::int64_t order_id, const RefundMarks& marks) {
  const std::vector<sql::Row> payments =
      db.query("SELECT id, amount, refunded_amount FROM payments WHERE order_id = ? ORDER BY id DESC", {order_id});
  if (payments.empty()) return;

  if (!marks.refunded_amount.given()) {
    std::vector<std::string> assignments;
    std::vector<sql::Value> values;
    add_other_fields(marks, assignments, values);
    update_payment(db, payments.front()["id"].as_int(), assignments, std::move(values));
    return;
  }

  // The refund in cents' worth of euros still to place; none when the
  // caller writes nothing as the amount (only the newest payment takes that).
  std::optional<Cents> remaining;
  if (marks.refunded_amount.value()) remaining = std::max(Cents(), Cents::from_real(*marks.refunded_amount.value()));

  for (std::size_t i = 0; i < payments.size(); ++i) {
    const sql::Row& payment = payments[i];
    const std::int64_t payment_id = payment["id"].as_int();
    std::optional<Cents> share;
    if (remaining) {
      const Cents paid =
          payment["amount"].is_number() ? std::max(Cents(), Cents::from_real(payment["amount"].as_double())) : Cents();
      share = std::min(*remaining, paid);
      *remaining -= *share;
    }
    const bool takes_share = i == 0 || (share && *share > Cents());
    if (takes_share) {
      std::vector<std::string> assignments = {"refunded_amount = ?", "refunded_at = datetime('now')"};
      std::vector<sql::Value> values = {to_real(share)};
      add_other_fields(marks, assignments, values);
      update_payment(db, payment_id, assignments, std::move(values));
    } else if (!payment["refunded_amount"].is_null()) {
      // An earlier refund reached this payment; the new one does not.
      db.execute("UPDATE payments SET refunded_amount = NULL, refunded_at = NULL, refund_reason = NULL WHERE id = ?",
                 {payment_id});
    }
  }
}

std::optional<sql::Row> _refund_payment(sql::Connection& db, std::int64_t order_id) {
  return db.query_one("SELECT * FROM payments WHERE order_id = ? ORDER BY id DESC LIMIT 1", {order_id});
}

bool _stripe_refund_available(sql::Connection& db, std::int64_t order_id) {
  // Only the stored data decides: no request goes to the provider.
  const std::optional<sql::Row> payment = _refund_payment(db, order_id);
  if (!payment) return false;
  const sql::Value& session = (*payment)["stripe_checkout_session_id"];
  return session.is_text() && !session.as_text().empty() && stripe_client::is_enabled(db);
}

}  // namespace app::workflow
