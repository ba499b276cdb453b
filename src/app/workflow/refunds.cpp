#include "app/workflow/refunds.h"

#include <algorithm>
#include <vector>

#include "app/core/money.h"
#include "app/payment_records.h"
#include "app/stripe_client.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace app::workflow {

void _apply_refund_to_payment(sql::Connection& db, std::int64_t order_id, const RefundMarks& marks) {
  const std::vector<sql::Row> payments =
      db.query("SELECT id, amount, refunded_amount FROM payments WHERE order_id = ? ORDER BY id DESC", {order_id});
  if (payments.empty()) return;

  if (!marks.refunded_amount.given()) {
    payment_records::mark_refund(db, payments.front()["id"].as_int(), marks);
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
      RefundMarks own = marks;
      own.refunded_amount = to_real(share);
      payment_records::mark_refund(db, payment_id, own);
    } else if (!payment["refunded_amount"].is_null()) {
      // An earlier refund reached this payment; the new one does not.
      payment_records::clear_refund(db, payment_id);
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
