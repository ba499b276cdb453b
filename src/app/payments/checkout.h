#pragma once
// The payment row of a paid checkout session of a payment link: one recording
// for an order's link and a standalone link, so both kinds of card payment
// are numbered and stored alike.

#include <cstdint>
#include <optional>
#include <string>

#include "app/stripe_client.h"
#include "sql/value.h"

namespace sql {
class Connection;
}

namespace app::payments {

// What the link's kind decides about the stored row; the provider's part comes
// from the session (stripe_client::PaymentDetails).
struct PaidCheckout {
  sql::Value order_id;                    // NULL for a standalone link
  sql::Value customer_id;                 // NULL for a standalone link
  sql::Value standalone_payment_link_id;  // NULL for an order's link
  sql::Value amount;
  sql::Value checkout_session_id;  // stored as given: an order's payment keeps a missing id as NULL, a link's as ""
  sql::Value customer_name;        // the payer as the standalone link names them
  sql::Value customer_email;
  sql::Value description;
  std::string paid_date;  // YYYY-MM-DD; its year draws the payment number
};

struct RecordedPayment {
  std::int64_t id = 0;
  std::string number;
  // The order's open invoice the payment belongs to, when it has one.
  std::optional<std::int64_t> invoice_id;
  std::string invoice_number;
  bool invoice_paid = false;  // the invoice's payments now cover it: marked paid
};

// Draws the next payment number of the paid date's year and inserts the
// payment. A payment of an order that already has an open invoice (made
// before the link) belongs to that invoice: it is linked to it, and the
// invoice is marked paid on the paid date once its payments cover its
// amount. Otherwise the payment waits for the order's invoice. Runs in the
// caller's transaction under the write lock, after the caller has made sure
// that no other check records the same session; commits nothing.
RecordedPayment record_paid_checkout(sql::Connection& db, const PaidCheckout& checkout,
                                     const stripe_client::PaymentDetails& details);

}  // namespace app::payments
