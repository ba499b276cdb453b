#pragma once
// Standalone payment links (/zahlungslinks): a card payment for something
// that is not an order. A link is paid once; the payment is recorded with a
// payment number, its receipt and the provider fee as an expense.

#include <optional>
#include <string_view>
#include <vector>

#include "app/payments/stripe.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace web {
class Request;
}

namespace app::routes::payment_links {

enum class CheckResult {
  Recorded,        // this call recorded the payment
  NotPaid,         // the provider has no paid checkout for the link
  AlreadyInactive  // the link was off before, or was recorded meanwhile by another check
};

// Asks the provider for the link's paid checkout and records it: one
// BEGIN IMMEDIATE transaction that first switches the row off (only while it
// is active), then draws the payment number and inserts the payment; after
// the commit the link is switched off at the provider (errors ignored), the
// receipt is made (a failure is logged) and the fee is booked. No provider
// request runs while the transaction is open. Provider errors reach the caller.
CheckResult check_link(sql::Connection& db, const sql::Row& link);

// True only when this call recorded the payment (for the payment poller).
bool check_link_payment(sql::Connection& db, const sql::Row& link);

// The item rows of a creation form: description trimmed and not empty, amount
// a finite number (zero and negative kept); amounts beyond the last
// description are ignored.
std::vector<stripe_client::LineItem> _read_items_form(const web::Request& request);

}  // namespace app::routes::payment_links
