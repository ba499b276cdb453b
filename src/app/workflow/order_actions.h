#pragma once
// What an order's state allows: one refusal per action, which the action's
// own route gives and from which the order page and the edit form decide
// what they offer, so that a page never offers what its save then refuses.
// Each answer is ok when the action is allowed, else refused with the
// finished German message. The shop's own orders have no customer flows (shipping, mails,
// abort). Reads only.
//
// Digital goods leave the shop as files: they are never shipped, picked up
// or printed, so the physical actions are refused for them whatever their
// status.

#include <string_view>
#include <vector>

#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::workflow {

inline constexpr const char* DIGITAL_NOT_PHYSICAL_MESSAGE =
    "Ein digitaler Auftrag wird weder versendet noch abgeholt: die Dateien gehen über die digitale Lieferung an "
    "den Kunden.";
inline constexpr const char* DIGITAL_NOT_PRINTED_MESSAGE = "Bei einem digitalen Auftrag wird nichts gedruckt.";

// Whether the order sells digital goods.
bool is_digital(const sql::Row& order);

// Marking the order as shipped or ready for pickup (POST …/versenden).
support::Outcome<> may_ship(const sql::Row& order);
// The tracking mail of a shipped order (POST …/sendungsverfolgung).
support::Outcome<> may_send_tracking_mail(const sql::Row& order);
// The pickup mail of an order that waits for pickup (POST …/abholbereit).
support::Outcome<> may_send_pickup_mail(const sql::Row& order);
// The "gedruckt" mark of a part (POST …/teile/<id>/gedruckt).
support::Outcome<> may_mark_printed(const sql::Row& order);
// Calling the order off (POST …/abbrechen): refused in an end state and for
// a shipped or finished order that is not standard goods. What follows for
// an allowed order (abort, cancellation or withdrawal) the abort decides.
support::Outcome<> may_abort(const sql::Row& order);

// Moving the order to `new_status` by hand (the stepper and the edit form).
// Moving to the status it already has is no step and never refused.
support::Outcome<> may_step_status(sql::Connection& db, const sql::Row& order, std::string_view new_status);

// The statuses the order may be given by hand, in progress order: its own
// status and every step may_step_status allows (the own statuses for an
// own order). An order in an end state has none.
std::vector<std::string_view> allowed_statuses(sql::Connection& db, const sql::Row& order);

}  // namespace app::workflow
