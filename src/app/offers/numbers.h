#pragma once
// The offer of a customer order: its yearly number and date, given the first
// time the program writes the offer document, the last day it is valid, and
// the expiry that turns an `angefragt` order whose offer ran out unanswered
// and unpaid into `abgelaufen`. Expiry has no timer of its own: the order
// list, page and editor and the payment poller run the check on the orders
// they look at.
//
// "Today" is the PC's local calendar date from the module's clock, which
// tests can set.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::offers {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Replaces the clock of the offers (an empty function restores the real one).
void set_clock(Clock clock);
// The current time of that clock.
std::chrono::system_clock::time_point now();
// Today's local date as YYYY-MM-DD.
std::string today_iso();

// The settings key of a year's offer counter: "next_offer_number_2026".
std::string offer_counter_key(std::string_view year);

namespace detail {
// The next offer number of `year` (four digits) as "2026-0001" (more digits
// from 10000 on), with the year's counter advanced. Drawn in
// db.transaction(): inside the caller's, the number and its use are
// committed together. A counter that is not a
// whole number throws std::runtime_error and writes nothing.
std::string _next_offer_number(sql::Connection& db, std::string_view year);
}  // namespace detail

// The order's offer number and offer date (YYYY-MM-DD). An order that has
// none gets both now: drawn, stored on the order only while it still has no
// number, logged as `offer_created` and committed in one transaction; inside
// a transaction the caller has open, all of it joins that one and the caller
// commits. When another request numbered the order first, nothing is written
// and its number is returned. An order with a number is answered from the row,
// without writing. Throws std::runtime_error when the order is gone.
std::pair<std::string, std::string> _ensure_offer_number(sql::Connection& db, const sql::Row& order);

// A new offer number and today's date in place of the order's own (an offer
// that went out and has changed since is a new offer): drawn, stored while
// the order still carries the number it was read with, logged as
// `offer_created` with the new number and the one it replaces
// ({"offer_number", "replaces"}), committed in one transaction as
// _ensure_offer_number is. When another request replaced it first, nothing
// is written and the order's number now is returned.
std::pair<std::string, std::string> renew_offer_number(sql::Connection& db, const sql::Row& order);

namespace detail {
// The last day on which the order's offer is valid: its offer date plus the
// validity days; none without an offer date. An offer date that does not
// begin with a real YYYY-MM-DD throws std::runtime_error.
std::optional<std::chrono::year_month_day> _offer_valid_until(sql::Connection& db, const sql::Row& order);
}  // namespace detail
// The same as YYYY-MM-DD text.
std::optional<std::string> offer_valid_until_text(sql::Connection& db, const sql::Row& order);

// Applies the expiry to the order and returns the row to go on with: the
// row as passed when nothing changed (also when another caller expired it
// first), else the row read afresh. An expiry commits the status and the
// `offer_expired` event (inside a transaction the caller has open, they join
// that one and the caller commits), then adds the notification, and only after that
// asks the payment provider to switch the order's payment link off (errors
// there are logged and ignored; the link columns stay, so the poller keeps
// watching a link that is still live). Needs an application context for
// the notification.
sql::Row check_and_apply_offer_expiry(sql::Connection& db, sql::Row order);

}  // namespace app::offers
