#pragma once
// The payment provider's fee of a received payment, booked as an expense.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/core/money.h"

namespace sql {
class Connection;
}

namespace app::payments {

// Appends "Stripe-Gebühren" to the stored expense categories when it is missing.
void ensure_stripe_fee_category(sql::Connection& db);

// Books `fee` of payment `payment_id` as one expense of kind
// "stripe_fee" in "Stripe-Gebühren", described "Stripe-Gebühr zu <number>",
// dated `expense_date`, and commits. Nothing for a missing, zero or negative
// fee, or when the payment has its fee expense already. Check and insert run
// under the write lock, so two bookings at once add one expense. Call it with
// no transaction open.
void _create_stripe_fee_expense(sql::Connection& db, std::int64_t payment_id, std::string_view payment_number,
                                std::optional<Cents> fee, std::string_view expense_date);

}  // namespace app::payments
