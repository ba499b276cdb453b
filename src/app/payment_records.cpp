/*
 * Writes payments rows and their later changes through parameterised INSERT and UPDATE statements.
 * The three recording functions share one path: number_for draws the number from the paid date,
 * the INSERT stores it with the payment, and last_insert_rowid gives the id returned beside it.
 * Later updates find their rows by payment id or by order id. Statements of varying length are put
 * together from fixed text and placeholders, while the values travel separately in the same order.
 */
#include "app/payment_records.h"

#include "app/db/connection.h"
#include "sql/connection.h"

namespace app::payment_records {

namespace {

// A paid_at of "2025-03-14" asks for the next number of "2025", so the date must start with its
// four-digit year.
std::string number_for(sql::Connection& db, const std::string& paid_at) {
  return db::next_payment_number(db, std::string_view(paid_at).substr(0, 4));
}

}  // namespace

Recorded record_booked_payment(sql::Connection& db, const BookedPayment& payment) {
  Recorded out{0, number_for(db, payment.paid_at)};
  db.execute(
      "INSERT INTO payments (order_id, invoice_id, customer_id, payment_number, amount, "
      "payment_method_type, paid_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {payment.order_id, payment.invoice_id, payment.customer_id, out.number, payment.amount.to_real(), payment.method,
       payment.paid_at});
  // Read straight after the INSERT on the same connection, because a further insert there would
  // replace the value.
  out.id = db.last_insert_rowid();
  return out;
}

// Order, invoice and customer are written as NULL, which the ledger's _payment_kind later reads as
// "Direktverkauf".
Recorded record_direct_payment(sql::Connection& db, const DirectPayment& payment) {
  Recorded out{0, number_for(db, payment.paid_at)};
  db.execute(
      "INSERT INTO payments (order_id, invoice_id, customer_id, payment_number, amount, "
      "payment_method_type, customer_name, customer_email, description, provider_reference, paid_at) "
      "VALUES (NULL, NULL, NULL, ?, ?, ?, ?, ?, ?, ?, ?)",
      {out.number, payment.amount.to_real(), payment.method, payment.customer_name, payment.customer_email,
       payment.description, payment.provider_reference, payment.paid_at});
  out.id = db.last_insert_rowid();
  return out;
}

Recorded record_card_payment(sql::Connection& db, const CardPayment& payment) {
  Recorded out{0, number_for(db, payment.paid_at)};
  // Values bind by position, so the column list, the placeholders and the parameters have to
  // change together.
  db.execute(
      "INSERT INTO payments (order_id, invoice_id, customer_id, standalone_payment_link_id, payment_number, "
      "amount, fee_amount, payment_method_type, payment_method_brand, payment_method_last4, "
      "payment_method_wallet, stripe_checkout_session_id, stripe_payment_intent_id, stripe_charge_id, "
      "customer_name, customer_email, description, paid_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {payment.order_id, payment.invoice_id, payment.customer_id, payment.standalone_payment_link_id, out.number,
       payment.amount, payment.fee_amount, payment.payment_method_type, payment.payment_method_brand,
       payment.payment_method_last4, payment.payment_method_wallet, payment.checkout_session_id,
       payment.stripe_payment_intent_id, payment.stripe_charge_id, payment.customer_name, payment.customer_email,
       payment.description, payment.paid_at});
  out.id = db.last_insert_rowid();
  return out;
}

void link_to_invoice(sql::Connection& db, std::int64_t invoice_id, const std::vector<std::int64_t>& payment_ids) {
  if (payment_ids.empty()) return;
  std::string sql = "UPDATE payments SET invoice_id = ? WHERE id IN (";
  std::vector<sql::Value> params{invoice_id};
  // Two ids give "IN (?,?" and the bracket is closed at execution. The invoice id stands first in
  // params because its placeholder comes before the list.
  for (std::size_t i = 0; i < payment_ids.size(); ++i) {
    sql += i ? ",?" : "?";
    params.emplace_back(payment_ids[i]);
  }
  db.execute(sql + ")", sql::Params(std::move(params)));
}

void link_order_payments_to_invoice(sql::Connection& db, std::int64_t order_id, std::int64_t invoice_id) {
  // The NULL test leaves payments alone that already sit on an invoice, so a repeated call cannot
  // move them.
  db.execute("UPDATE payments SET invoice_id = ? WHERE order_id = ? AND invoice_id IS NULL", {invoice_id, order_id});
}

void mark_refund(sql::Connection& db, std::int64_t payment_id, const RefundMarks& marks) {
  std::string assignments;
  std::vector<sql::Value> values;
  // A field that is given writes its value by `assignment`; one not given is left as it is.
  auto set = [&](const auto& field, const char* assignment) {
    if (!field.given()) return;
    if (!assignments.empty()) assignments += ", ";
    assignments += assignment;
    values.emplace_back(field.value());
  };
  set(marks.refunded_amount, "refunded_amount = ?, refunded_at = datetime('now')");
  set(marks.refund_reason, "refund_reason = ?");
  set(marks.stripe_refund_id, "stripe_refund_id = ?");
  set(marks.credit_note_id, "credit_note_id = ?");
  set(marks.refund_note, "refund_note = ?");
  if (assignments.empty()) return;
  // The id goes in last, since the WHERE placeholder follows the assignments. With refunded_amount
  // 40.0 and refund_note nullptr the values are 40.0, NULL and the id.
  values.emplace_back(payment_id);
  db.execute("UPDATE payments SET " + assignments + " WHERE id = ?", sql::Params(std::move(values)));
}

bool mark_first_refund(sql::Connection& db, std::int64_t payment_id, Cents refunded_amount,
                       std::string_view refund_reason, const std::optional<std::string>& stripe_refund_id,
                       const std::optional<std::string>& refund_note) {
  // Test and write are one statement, so of two calls with a nonzero amount only the first
  // matches; the second changes no row and returns false.
  db.execute(
      "UPDATE payments SET refunded_amount = ?, refunded_at = datetime('now'), refund_reason = ?, "
      "stripe_refund_id = ?, refund_note = ? "
      "WHERE id = ? AND (refunded_amount IS NULL OR refunded_amount = 0)",
      {refunded_amount.to_real(), refund_reason, stripe_refund_id, refund_note, payment_id});
  return db.changes() == 1;
}

void clear_refund(sql::Connection& db, std::int64_t payment_id) {
  // The provider reference, note and credit note link stay in place. With the amount NULL again,
  // mark_first_refund accepts this payment once more.
  db.execute("UPDATE payments SET refunded_amount = NULL, refunded_at = NULL, refund_reason = NULL WHERE id = ?",
             {payment_id});
}

void store_receipt_file(sql::Connection& db, std::int64_t payment_id, std::string_view path) {
  db.execute("UPDATE payments SET receipt_pdf_path = ?, receipt_pdf_generated_at = datetime('now') WHERE id = ?",
             {path, payment_id});
}

}  // namespace app::payment_records
