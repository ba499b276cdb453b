#include "app/payments/order_payments.h"

#include "sql/connection.h"

namespace app::payments {

// Until the recording of order card payments exists, nothing is recorded:
// a payment link stays on its order, so nothing paid through it is lost.
OrderPaymentResult check_order_payment(sql::Connection&, const sql::Row&) { return OrderPaymentResult::none; }

std::pair<std::int64_t, std::string> create_stripe_invoice(sql::Connection&, const sql::Row&) {
  throw InvoiceCreateError("Rechnungen bezahlter Aufträge können noch nicht erstellt werden.");
}

}  // namespace app::payments
