#pragma once
// Card payments of an order made through its payment link: recording a paid
// checkout session, and the invoice of an order paid that way.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sql/row.h"
#include "support/errors.h"

namespace sql {
class Connection;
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
//
// The provider is asked before anything is written. The recording is one
// transaction under the write lock that starts by setting the order's paid
// time only where it is still empty and the link is still the one asked
// about; when another check (the poller, a second click) got there first,
// nothing is recorded and the result is none. The link is switched off at
// the provider after the commit, then the fee is booked. Provider errors of
// the lookup, and NotConfiguredError without a key, reach the caller before
// any write.
OrderPaymentResult check_order_payment(sql::Connection& db, const sql::Row& order);

// Raised with one finished German sentence when the paid invoice of an
// order cannot be made.
class InvoiceCreateError : public support::UserError {
 public:
  using support::UserError::UserError;
};

// Makes the paid invoice of an order paid through the provider and commits;
// returns (invoice id, invoice number). The readiness checks run before any
// number is drawn; the "no invoice yet" check is made again inside the
// transaction, so two requests at once make one invoice (the second gets
// InvoiceCreateError with the already-invoiced message).
std::pair<std::int64_t, std::string> create_stripe_invoice(sql::Connection& db, const sql::Row& order);

// The order's invoice (the first one that corrects none), by id; none when
// the order has no invoice yet.
std::optional<std::int64_t> order_invoice_id(sql::Connection& db, std::int64_t order_id);

// What a card payment of the order just recorded leaves to do, as the end
// of the sentence "Zahlung eingegangen – …": the invoice it paid ("Rechnung X
// ist damit bezahlt."), the invoice it went to that is not yet paid in full,
// an invoice that was paid before it, or, without an invoice, the invoice
// still to make (here or in the outside program).
std::string paid_order_next_step(sql::Connection& db, std::int64_t order_id);

// The unsaved invoice of an order as its preview shows it (no number drawn,
// nothing written): the 12 columns of an invoice row. `today` is YYYY-MM-DD.
sql::Row stripe_invoice_preview_record(sql::Connection& db, const sql::Row& order, const std::string& today);

// Lets the invoice creation book a payment that came in through an order's
// link just before it switched the link off (check_order_payment).
void install_order_payment_check();

inline constexpr const char* STRIPE_INVOICE_NOTE = "Bezahlt per Stripe";
inline constexpr const char* PREVIEW_INVOICE_NUMBER = "wird beim Senden vergeben";

}  // namespace app::payments
