#pragma once
// Payments that arrive after an offer expired: the payment check records
// them, leaves the order `abgelaufen` and sets `payment_after_expiry`; the
// user then accepts the payment (the order goes on with the status it had
// before the expiry) or refunds it (the order stays expired and the refund
// is noted, to be paid back through the provider or by hand). Neither moves
// money. A decision is taken once: it clears the flag only where it is still
// set, inside one BEGIN IMMEDIATE transaction, and acts only when it did.

#include <cstdint>
#include <optional>
#include <string>

#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::workflow {

inline constexpr const char* LATE_PAYMENT_REFUND_REASON = "fristablauf";
inline constexpr const char* LATE_PAYMENT_REFUND_NOTE = "Zahlung nach Ablauf des Angebots eingegangen und erstattet";
inline constexpr const char* NO_LATE_PAYMENT_MESSAGE =
    "Für diesen Auftrag steht keine Zahlung nach Fristablauf zur Entscheidung an.";

// The order row when a decision about a late payment is due; otherwise
// refused with why not (unknown order, no late payment waiting).
support::Outcome<sql::Row> get_late_payment_order(sql::Connection& db, std::int64_t order_id);

// Accepts the late payment: the order goes on with the status it had
// before the expiry. Refused when the decision was taken meanwhile.
support::Outcome<> accept_late_payment(sql::Connection& db, std::int64_t order_id);

// Notes the refund of the late payment on the order and its payment, takes
// over a refund already made at the provider, and answers the message that
// says what is left to do. Refused when the decision was taken meanwhile.
support::Outcome<std::string> refund_late_payment(sql::Connection& db, std::int64_t order_id, const sql::Row& order);

}  // namespace app::workflow
