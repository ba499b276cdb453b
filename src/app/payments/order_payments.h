#pragma once
// Card payments of an order made through its payment link: recording a paid
// checkout session, and the invoice of an order paid that way.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::payments {

enum class OrderPaymentResult {
  none,          // nothing was recorded
  recorded,      // a payment was recorded
  after_expiry,  // recorded, but the offer had expired before it: the order stays expired
};

// Asks the provider whether the order's payment link has a paid checkout
// session and, when it has, records the payment (order columns, numbered
// payment, events, fee expense). `order` is a full order row.
OrderPaymentResult check_order_payment(sql::Connection& db, const sql::Row& order);

// Raised with one finished German sentence when the paid invoice of an
// order cannot be made.
class InvoiceCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the paid invoice of an order paid through the provider and commits;
// returns (invoice id, invoice number).
std::pair<std::int64_t, std::string> create_stripe_invoice(sql::Connection& db, const sql::Row& order);

}  // namespace app::payments
