#pragma once
// The state of a digital order that the payment, the delivery and the order
// page read: whether it counts as paid, and the consent to an immediate
// delivery as the provider's checkout page recorded it. Deliveries (digital)
// and the card payment (payments) both stand above this.

#include <string>

#include <nlohmann/json.hpp>

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::orders {

// Paid: a card payment, or a paid invoice that is no correction, or (only
// while invoices are made outside the program) any recorded payment.
bool is_paid(sql::Connection& db, const sql::Row& order);

// Takes what the provider's checkout page tells about the customer (the
// payer's address, the ticked consent box) into the order; does not commit.
// `paid_at_utc` empty: the consent gets the database's current time.
void record_stripe_consent(sql::Connection& db, const sql::Row& order, const nlohmann::json& session,
                           const std::string& paid_at_utc);

}  // namespace app::orders
