#pragma once
// The delivery panel of a digital order's page: its files and their size,
// whether they fit into one mail, paid and consent state and the payment
// message, and the consent recorded there by hand. The panel's other
// actions work on the order's own records (the digital order and its
// delivery folder's files, orders/digital_panel.h) and on digital's delivery.

#include <optional>
#include <string>

#include "jinja/value.h"
#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::order_pages {

// The keys of the digital-delivery panel of the order page: only
// `is_digital` (false) for an order of another type.
jinja::Dict _digital_context(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer);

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

}  // namespace app::order_pages
