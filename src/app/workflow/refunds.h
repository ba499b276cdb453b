#pragma once
// Refund marks on an order's payments: how much went back to the customer
// and when, why, under which provider reference, with which correction
// invoice and with what note. Cancellation, withdrawal and the offers'
// provider refunds all mark through _apply_refund_to_payment, which changes
// only the fields its caller names and never commits: the caller commits
// the marks together with its own writes.

#include <cstdint>
#include <optional>

#include "app/payment_records.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::workflow {

// The fields a caller wants written, as the payment records take them; pass
// them by name:
// _apply_refund_to_payment(db, id, {.refunded_amount = 40.0, .refund_reason = "stornierung"}).
template <typename T>
using RefundField = payment_records::RefundField<T>;
using RefundMarks = payment_records::RefundMarks;

// Marks the order's payments. Without an amount the given fields go onto
// the newest payment (a provider reference found later lands where the
// refund was marked). With an amount the refund is spread over the payments
// newest first, each taking at most its own amount, so that no payment
// shows more refunded than was paid with it; every payment that takes a
// share gets the other given fields too. An older payment that takes no
// share loses an amount, time and reason marked earlier: a new refund
// replaces the old one, nothing sums refunds. What the payments cannot
// cover stays unmarked. An order without payment, or a call without any
// field, changes nothing. Does not commit.
void _apply_refund_to_payment(sql::Connection& db, std::int64_t order_id, const RefundMarks& marks);

// The order's newest payment row, or none; moves no money.
std::optional<sql::Row> _refund_payment(sql::Connection& db, std::int64_t order_id);

// Whether the refund recorded on the order can be paid back through the
// payment provider: the newest payment came through a checkout session and
// a provider key is stored. Asks the provider nothing.
bool _stripe_refund_available(sql::Connection& db, std::int64_t order_id);

}  // namespace app::workflow
