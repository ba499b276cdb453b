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

// Marks the offer sent by hand, its PDF stored first (store_offer: an offer
// that went out and has changed since goes out under a new number); true
// when this call marked it. Refused for an ended order and while a part has
// no price; an offer that went out unchanged is left as it is (false).
support::Outcome<bool> mark_offer_sent_by_hand(sql::Connection& db, const sql::Row& order,
                                               const std::optional<sql::Row>& customer);

// Makes the offer to download: refused for an ended order without offer
// number and while a part has no price. An offer that went out unchanged
// stays the file that was sent; any other is stored anew (store_offer).
support::Outcome<> make_offer(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer);

// Why the offer that went out as `number` is not handed out any more.
std::string outdated_offer_message(const std::string& number);

// What the edit form of the order says before a save while its offer has
// gone out: that a change of what the offer prints leaves the sent offer
// behind; none while no offer made here went out.
std::optional<std::string> sent_offer_edit_note(sql::Connection& db, const sql::Row& order);

}  // namespace app::offers
