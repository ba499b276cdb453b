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

#include "sql/row.h"
#include "web/request.h"
#include "web/response.h"

namespace sql {
class Connection;
}

namespace app::workflow {

inline constexpr const char* LATE_PAYMENT_REFUND_REASON = "fristablauf";
inline constexpr const char* LATE_PAYMENT_REFUND_NOTE = "Zahlung nach Ablauf des Angebots eingegangen und erstattet";
inline constexpr const char* NO_LATE_PAYMENT_MESSAGE =
    "Für diesen Auftrag steht keine Zahlung nach Fristablauf zur Entscheidung an.";

// The order row when a decision about a late payment is due; otherwise
// flashes why not (unknown order, no late payment waiting) and answers nothing.
std::optional<sql::Row> _get_late_payment_order(sql::Connection& db, std::int64_t order_id);

// POST /auftraege/<order_id>/zahlung-nach-fristablauf/annehmen
web::Response late_payment_accept(web::Request& request);
// POST /auftraege/<order_id>/zahlung-nach-fristablauf/erstatten
web::Response late_payment_refund(web::Request& request);

}  // namespace app::workflow
