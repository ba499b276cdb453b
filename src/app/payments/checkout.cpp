#include "app/payments/checkout.h"

#include <string_view>

#include "app/core/money.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "sql/connection.h"

namespace app::payments {

RecordedPayment record_paid_checkout(sql::Connection& db, const PaidCheckout& checkout,
                                     const stripe_client::PaymentDetails& details) {
  RecordedPayment payment;
  payment.number = db::next_payment_number(db, std::string_view(checkout.paid_date).substr(0, 4));
  std::optional<sql::Row> invoice;
  if (!checkout.order_id.is_null())
    invoice = db.query_one(
        "SELECT id, invoice_number, amount FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL "
        "AND status != 'bezahlt' ORDER BY id LIMIT 1",
        {checkout.order_id});
  auto cursor = db.execute(
      "INSERT INTO payments (order_id, invoice_id, customer_id, standalone_payment_link_id, payment_number, "
      "amount, fee_amount, payment_method_type, payment_method_brand, payment_method_last4, "
      "payment_method_wallet, stripe_checkout_session_id, stripe_payment_intent_id, stripe_charge_id, "
      "customer_name, customer_email, description, paid_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {checkout.order_id, invoice ? (*invoice)["id"] : sql::Value(nullptr), checkout.customer_id,
       checkout.standalone_payment_link_id, payment.number, checkout.amount, sql::Value(details.fee_amount),
       sql::Value(details.payment_method_type), sql::Value(details.payment_method_brand),
       sql::Value(details.payment_method_last4), sql::Value(details.payment_method_wallet),
       checkout.checkout_session_id, sql::Value(details.stripe_payment_intent_id), sql::Value(details.stripe_charge_id),
       checkout.customer_name, checkout.customer_email, checkout.description, checkout.paid_date});
  payment.id = cursor.lastrowid();
  if (!invoice) return payment;

  const std::int64_t invoice_id = (*invoice)["id"].as_int();
  payment.invoice_id = invoice_id;
  payment.invoice_number = (*invoice)["invoice_number"].is_text() ? (*invoice)["invoice_number"].as_text() : "";
  // Each payment counts as its whole cents.
  const Cents paid = db::summed_cents(db.scalar(
      "SELECT COALESCE(SUM(" + db::cents_sql("amount") + "), 0) FROM payments WHERE invoice_id = ?", {invoice_id}));
  if (paid >= db::stored_cents(*invoice, "amount")) {
    db.execute("UPDATE invoices SET status = 'bezahlt', paid_date = ? WHERE id = ?", {checkout.paid_date, invoice_id});
    payment.invoice_paid = true;
  }
  return payment;
}

}  // namespace app::payments
