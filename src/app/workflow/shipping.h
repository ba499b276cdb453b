#pragma once
// Shipping, tracking and pickup mails: an order leaves the workshop either
// sent to the customer (it has a shipping method) or ready for pickup (it
// has none). `ship` sets it to "versendet" and sends the fitting mail or
// offers the short undo; `send_tracking_email` and `send_pickup_email` send
// the mails of an order that has already left.
//
// The mail is never sent inside an open write transaction: the status, the
// tracking number and the `shipped` event are committed first, then the mail
// goes out, then its time and its event are committed on their own. So other
// writers never wait on a mail server, and a failed mail changes nothing of
// what was committed.

#include <optional>
#include <string>

#include <cstdint>

#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::workflow {

inline constexpr const char* MAIL_NOT_SET_UP = "E-Mail-Versand ist nicht eingerichtet.";
inline constexpr const char* NO_CUSTOMER_EMAIL = "Für diesen Kunden ist keine E-Mail-Adresse hinterlegt.";

struct CustomerMail {
  std::string subject;
  std::string html;
};

namespace detail {
// The tracking mail of an order: `tracking_number` none or empty gives the
// sentence that there is no tracking. Needs an application context (the
// template engine of the application).
CustomerMail _tracking_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                            const std::optional<std::string>& tracking_number);
// The pickup mail of an order, with the shop's address from the company data.
CustomerMail _pickup_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer);
}  // namespace detail

// Sets the order to "versendet", keeps a typed tracking number (none keeps
// the stored one), logs `shipped` and commits; the event's id.
std::int64_t mark_shipped(sql::Connection& db, const sql::Row& order,
                          const std::optional<std::string>& tracking_number);

// The mail of a shipped order: the tracking mail when it has a shipping
// method, else the pickup mail; committed. Refused with the error text.
support::Outcome<> send_shipped_mail(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                                     const std::optional<std::string>& tracking_number);

// Stores the tracking number (none clears it) and commits, then sends the
// tracking mail and commits its time and event. Refused with the error text.
support::Outcome<> send_tracking_update(sql::Connection& db, const sql::Row& order, const sql::Row& customer,
                                        const std::optional<std::string>& tracking_number);

// Sends the pickup mail and commits its time and event. Refused with the error text.
support::Outcome<> send_pickup_notice(sql::Connection& db, const sql::Row& order, const sql::Row& customer);

}  // namespace app::workflow
