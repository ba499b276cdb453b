#pragma once
// Refunds through the payment provider and refund references. A refund is
// noted first (cancellation, withdrawal, late-payment refund: the order's
// `erstattung_betrag` and the newest payment's `refunded_amount`) and paid
// second: here through the provider, or by the user's own transfer. The
// provider's refund id is kept on the order and on its newest payment; it
// comes from a refund made here, a hand entry, or a lookup of a refund made
// in the provider's dashboard (button and payment poller), so that nothing
// is paid back twice.
//
// No write transaction is open while the provider is asked: the reference
// and its event are stored afterwards in one short transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// The events of a refund through the provider; the number of failed ones is
// the attempt counter in the idempotency key.
inline constexpr const char* STRIPE_REFUND_EVENT = "stripe_refund";
inline constexpr const char* STRIPE_REFUND_FAILED_EVENT = "stripe_refund_failed";

// The idempotency key of a refund: "norvelka-refund-order-<order>-payment-
// <payment>-<cents>-<attempts>".
std::string refund_idempotency_key(std::int64_t order_id, std::int64_t payment_id, std::int64_t cents,
                                   std::int64_t attempts);

// Takes over the latest refund of the order's newest payment that has a
// checkout session: stores its id on the order and on the newest payment,
// commits and answers it. Nothing (and no request) when the order already
// has a reference, has no such payment, or the provider knows no refund.
// `order` is a complete orders row. Provider errors reach the caller.
std::optional<std::string> check_and_apply_refund_reference(sql::Connection& db, const sql::Row& order);

// Pays the noted refund of the order's newest payment back through the
// provider. Answers (category, message) for the flash; catches every error
// of the provider steps itself.
std::pair<std::string, std::string> stripe_refund_order(sql::Connection& db, std::int64_t order_id);

// The hand entry of a refund reference: stores it on the order and on its
// newest payment (none clears it) and commits.
void save_refund_reference(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& reference);

}  // namespace app::workflow
