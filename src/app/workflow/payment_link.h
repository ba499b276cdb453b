#pragma once
// The order's card payment link at the end of an order: switched off at the
// payment provider before the flow opens its transaction, so that no write
// lock is held while the provider answers.

#include <cstdint>

#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::workflow {

struct LinkSwitchOff {
  // The provider confirmed the switch-off: the flow may clear the order's
  // link columns. Without a provider key nothing is asked and they stay.
  bool clear_columns = false;
  // A payment made through the link in its last moments was found and
  // booked; the flow decides again as for a paid order.
  bool payment_found = false;
};

// Switches off the link of `order` (a full order row) when it has one; after
// a confirmed switch-off looks once more for a paid checkout session, since
// with the columns cleared the payment poller no longer looks at the order;
// when that look fails, the columns stay. Commits what the look booked.
// Call with no transaction open.
LinkSwitchOff switch_off_payment_link(sql::Connection& db, const sql::Row& order);

// Inside the flow's transaction: clears the link columns when the
// switch-off allowed it.
void _clear_payment_link(sql::Connection& db, std::int64_t order_id, const LinkSwitchOff& link);

}  // namespace app::workflow
