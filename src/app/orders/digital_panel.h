#pragma once
// The delivery panel of a digital order's page: its files and their size,
// whether they fit into one mail, paid and consent state, the payment
// message, and the actions behind it (upload, download and delete of the
// delivery folder's files, the consent recorded by hand, the delivery by
// mail and the delivery marked by hand). Every view answers 404 for an
// order that is not digital.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::orders {

// The order and its customer; ends the request with 404 when there is no such
// order (or customer) or the order is not digital.
std::pair<sql::Row, sql::Row> _get_digital_order(sql::Connection& db, std::int64_t order_id);

// Deletes the delivery file of the stored name of `requested`; the name of
// the file deleted, none when there was no such file.
std::optional<std::string> remove_delivery_file(const sql::Row& customer, const sql::Row& order,
                                                const std::string& requested);

// The consent recorded by hand, as the form posts it.
struct ConsentForm {
  std::string source;  // how the customer agreed (a key of digital::CONSENT_SOURCES but "stripe")
  std::string date;    // "YYYY-MM-DD"
  std::string time;    // "HH:MM", empty for the day only
  std::string note;
};

// Records the customer's consent with the consent text of now and logs it;
// refused with why: consent already recorded, no source, no valid date, a
// moment in the future.
support::Outcome<> record_digital_consent(sql::Connection& db, const sql::Row& order, const ConsentForm& form);

}  // namespace app::orders
