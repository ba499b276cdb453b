#pragma once
// What the order page does with an offer made in the program: record the
// customer's confirmation of an offer paid at pickup (production starts),
// choose the payment way the offer names while it is unsent, mark it sent by
// hand, make the offer, show a preview and hand out the stored offer PDF.
// The views are the `orders` blueprint's; the own-order guard and the
// document-mode guard answer before them.

#include <optional>
#include <string>

#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::offers {

// Records the customer's confirmation of an offer paid at pickup and starts
// production of an order still asked for; true when this call recorded it
// (not for an ended order or a confirmation recorded before).
bool record_offer_accepted(sql::Connection& db, const sql::Row& order);

// Sets the payment way the unsent offer names; its label. Refused once the
// offer went out, and for a way the order cannot be offered.
support::Outcome<std::string> set_offer_payment_choice(sql::Connection& db, const sql::Row& order,
                                                       const std::string& choice);

// Marks the offer sent by hand, its PDF stored first; true when this call
// marked it. Refused for an ended order.
support::Outcome<bool> mark_offer_sent_by_hand(sql::Connection& db, const sql::Row& order,
                                               const std::optional<sql::Row>& customer);

}  // namespace app::offers
