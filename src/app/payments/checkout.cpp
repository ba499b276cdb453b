#include "app/payments/checkout.h"

#include <string_view>

#include "app/db/connection.h"
#include "sql/connection.h"

namespace app::payments {

RecordedPayment record_paid_checkout(sql::Connection& db, const PaidCheckout& checkout,
                                     const stripe_client::PaymentDetails& details) {
  RecordedPayment payment;
  payment.number = db::next_payment_number(db, std::string_view(checkout.paid_date).substr(0, 4));
  auto cursor = db.execute(
      "INSERT INTO payments (order_id, invoice_id, customer_id, standalone_payment_link_id, payment_number, "
      "amount, fee_amount, payment_method_type, payment_method_brand, payment_method_last4, "
      "payment_method_wallet, stripe_checkout_session_id, stripe_payment_intent_id, stripe_charge_id, "
      "customer_name, customer_email, description, paid_at) "
      "VALUES (?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {checkout.order_id, checkout.customer_id, checkout.standalone_payment_link_id, payment.number, checkout.amount,
       sql::Value(details.fee_amount), sql::Value(details.payment_method_type),
       sql::Value(details.payment_method_brand), sql::Value(details.payment_method_last4),
       sql::Value(details.payment_method_wallet), checkout.checkout_session_id,
       sql::Value(details.stripe_payment_intent_id), sql::Value(details.stripe_charge_id), checkout.customer_name,
       checkout.customer_email, checkout.description, checkout.paid_date});
  payment.id = cursor.lastrowid();
  return payment;
}

}  // namespace app::payments
