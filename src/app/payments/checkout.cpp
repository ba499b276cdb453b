/*
 * Stores a paid checkout session as one payment row and settles the order's open invoice when
 * there is one. The open invoice is looked up first, so that the payment is inserted with its
 * invoice id already set. The sum of that invoice's payments, the new one included, then decides
 * whether it is marked paid.
 */
#include "app/payments/checkout.h"

#include <optional>
#include <string>

#include "app/core/money.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/invoices/records.h"
#include "app/payment_records.h"
#include "sql/connection.h"

namespace app::payments {

RecordedPayment record_paid_checkout(sql::Connection& db, const PaidCheckout& checkout,
                                     const stripe_client::PaymentDetails& details) {
  RecordedPayment payment;
  std::optional<sql::Row> invoice;
  // Credit notes and paid invoices are passed over, and of several open ones the lowest id wins. A
  // standalone link has a NULL order id and skips the query.
  if (!checkout.order_id.is_null())
    invoice = db.query_one(
        "SELECT id, invoice_number, amount FROM invoices WHERE order_id = ? AND credit_for_invoice_id IS NULL "
        "AND status != 'bezahlt' ORDER BY id LIMIT 1",
        {checkout.order_id});
  const payment_records::Recorded recorded = payment_records::record_card_payment(
      db, {.order_id = db::stored_id(checkout.order_id),
           .invoice_id = invoice ? db::stored_id((*invoice)["id"]) : std::nullopt,
           .customer_id = db::stored_id(checkout.customer_id),
           .standalone_payment_link_id = db::stored_id(checkout.standalone_payment_link_id),
           .amount = checkout.amount.as_double(),
           .fee_amount = details.fee_amount,
           .payment_method_type = details.payment_method_type,
           .payment_method_brand = details.payment_method_brand,
           .payment_method_last4 = details.payment_method_last4,
           .payment_method_wallet = details.payment_method_wallet,
           .checkout_session_id = db::stored_text(checkout.checkout_session_id),
           .stripe_payment_intent_id = details.stripe_payment_intent_id,
           .stripe_charge_id = details.stripe_charge_id,
           .customer_name = db::stored_text(checkout.customer_name),
           .customer_email = db::stored_text(checkout.customer_email),
           .description = db::stored_text(checkout.description),
           .paid_at = checkout.paid_date});
  payment.id = recorded.id;
  payment.number = recorded.number;
  // Without an open invoice the result keeps invoice_id empty and invoice_paid false.
  if (!invoice) return payment;

  const std::int64_t invoice_id = (*invoice)["id"].as_int();
  payment.invoice_id = invoice_id;
  payment.invoice_number = (*invoice)["invoice_number"].is_text() ? (*invoice)["invoice_number"].as_text() : "";
  // Each payment counts as its whole cents.
  const Cents paid = db::summed_cents(db.scalar(
      "SELECT COALESCE(SUM(" + db::cents_sql("amount") + "), 0) FROM payments WHERE invoice_id = ?", {invoice_id}));
  // An invoice of 100.00 with 40.00 paid earlier is covered by a new 60.00, as the sum reaches the
  // amount. A new 50.00 leaves it open at 90.00, while paying too much also counts as covered.
  if (paid >= db::stored_cents(*invoice, "amount")) {
    invoices::records::mark_paid(db, invoice_id, checkout.paid_date);
    payment.invoice_paid = true;
  }
  return payment;
}

}  // namespace app::payments
