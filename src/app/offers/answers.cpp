/*
 * Handles what happens to an offer after the order page acts on it: confirming it, choosing its
 * payment way, marking it sent, making its PDF and wording the notes about a sent one. Where a
 * state changes, the caller's order row is judged first, and the conditional write inside
 * db.transaction() then decides, since that row may be stale. offer_standing() and store_offer()
 * settle whether a PDF is kept, written again or numbered anew. The offer_sent event logged here
 * is what offer_standing() later compares the order with.
 */
#include "app/offers/answers.h"

#include <cstdint>
#include <optional>
#include <string>

#include "app/db/rows.h"
#include "app/packages.h"
#include "app/offers/document.h"
#include "app/orders/vocabulary.h"
#include "app/payment_info.h"
#include "app/stripe_client.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "sql/connection.h"

namespace app::offers {

namespace {

using db::is_set;
using db::text_of;

// Serves both refusals in set_offer_payment_choice: the early check on the caller's row and the
// write that finds the offer already sent.
constexpr const char* SENT_MESSAGE = "Das Angebot ist schon verschickt – die Zahlungsart lässt sich nicht mehr ändern.";

bool is_terminal(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, text_of(order, "status"));
}

}  // namespace

// The check on the row spares a transaction in the plain cases; the result of mark_offer_accepted
// decides when two calls pass it together.
bool record_offer_accepted(sql::Connection& db, const sql::Row& order) {
  const std::int64_t order_id = order["id"].as_int();
  if (is_terminal(order) || is_set(order, "offer_accepted_at")) return false;

  bool accepted = false;
  db.transaction([&] {
    // Only the first of two overlapping confirmations changes the row.
    accepted = orders::records::mark_offer_accepted(db, order_id);
    // Leaving the lambda here ends the transaction without an event, so a second confirmation
    // leaves no trace in the history.
    if (!accepted) return;
    workflow::log_status_event(db, order_id, "offer_accepted");
    // Production starts only from "angefragt"; an order in another status keeps it and just gets
    // the acceptance event. move_status receives the expected old status, and the event follows
    // only when it reports a move.
    if (text_of(order, "status") == "angefragt") {
      if (orders::records::move_status(db, order_id, "angefragt", "in_arbeit"))
        workflow::log_status_event(db, order_id, "production_started", std::string("angefragt"),
                                   std::string("in_arbeit"));
    }
  });
  return accepted;
}

support::Outcome<std::string> set_offer_payment_choice(sql::Connection& db, const sql::Row& order,
                                                       const std::string& choice) {
  const std::int64_t order_id = order["id"].as_int();
  if (is_set(order, "offer_sent_at")) return support::Outcome<std::string>::refused(SENT_MESSAGE);
  const payment_info::OrderFacts facts = payment_info::OrderFacts::of(order);
  std::optional<std::string> label;
  // Exactly what the order page offers is taken.
  for (const auto& [key, text] : payment_info::order_choices(db, facts, stripe_client::links_enabled(db)))
    if (key == choice) label = text;
  // An empty choice is refused by itself, even if the offered list should hold an empty key.
  if (choice.empty() || !label) return support::Outcome<std::string>::refused("Unbekannte Zahlungsart.");
  // An offer sent in the meantime keeps the way it went out with.
  bool changed = false;
  db.transaction([&] { changed = orders::records::set_offer_payment_choice(db, order_id, choice); });
  if (!changed) return support::Outcome<std::string>::refused(SENT_MESSAGE);
  // Hands back the label from the offered list, not the key that was stored.
  return support::Outcome<std::string>::ok(*label);
}

support::Outcome<bool> mark_offer_sent_by_hand(sql::Connection& db, const sql::Row& order,
                                               const std::optional<sql::Row>& customer) {
  const std::int64_t order_id = order["id"].as_int();
  if (is_terminal(order))
    return support::Outcome<bool>::refused("Der Auftrag ist beendet – ein Angebot lässt sich nicht mehr verschicken.");
  const OfferStanding standing = offer_standing(db, order);
  // An unchanged sent offer is a success with false, so the caller can tell "nothing to do" from a
  // refusal.
  if (standing.sent && !standing.outdated) return support::Outcome<bool>::ok(false);
  // Storing prints the PDF before the transaction opens. A print that throws therefore leaves no
  // sending recorded, while a mark that loses below has still written its file.
  const auto stored = store_offer(db, order, customer);
  if (!stored) return support::Outcome<bool>::refused_as(stored);
  const bool first = !is_set(order, "offer_sent_at");
  bool marked = false;
  db.transaction([&] {
    // Of two overlapping marks only the first writes and logs.
    if (first) {
      marked = orders::records::mark_offer_sent_once(db, order_id);
    } else {
      // The order was sent before, so offer_sent_at cannot tell two marks apart; the number in the
      // newest event does. If A went out and B is stored now, the mark counts; if the newest event
      // already names B, it does not.
      const auto sent = last_sent_offer(db, order_id);
      marked = !sent || sent->number != stored.value().number;
      if (marked) orders::records::mark_offer_sent(db, order_id);
    }
    if (!marked) return;
    // The two empty values stand where the production start passes its old and new status: a
    // sending moves none. The number and fingerprint are those of the file just stored.
    workflow::log_status_event(db, order_id, "offer_sent", std::nullopt, std::nullopt,
                               sent_metadata(stored.value().number, stored.value().fingerprint, true));
  });
  return support::Outcome<bool>::ok(marked);
}

// Stores a file but logs no sending, so the offer does not count as sent through this call. An
// ended order whose unsent offer already has a number may still be stored again under that number.
support::Outcome<> make_offer(sql::Connection& db, const sql::Row& order, const std::optional<sql::Row>& customer) {
  const OfferStanding standing = offer_standing(db, order);
  // An ended order draws no new number, neither a first one nor one in
  // place of an offer that no longer matches.
  if (is_terminal(order) && (!is_set(order, "offer_number") || standing.outdated))
    return support::Outcome<>::refused("Der Auftrag ist beendet – ein neues Angebot lässt sich nicht mehr erstellen.");
  // An offer that went out stays as it was sent while it still matches the order.
  if (standing.sent && !standing.outdated && is_set(order, "offer_number")) return support::Outcome<>::ok({});
  const auto stored = store_offer(db, order, customer);
  if (!stored) return support::Outcome<>::refused_as(stored);
  return support::Outcome<>::ok({});
}

std::string outdated_offer_message(const std::string& number) {
  return "Der Auftrag wurde geändert, nachdem Angebot " + number +
         " verschickt wurde – das verschickte Angebot passt nicht mehr dazu. Beim erneuten Senden bekommt das "
         "Angebot eine neue Nummer; das verschickte bleibt im Auftragsordner.";
}

// Gives no note when the current number has not gone out, for example after a renewed number that
// was stored but not sent. Otherwise the text depends on whether the order has already moved away
// from the sent offer or would do so with the coming save.
std::optional<std::string> sent_offer_edit_note(sql::Connection& db, const sql::Row& order) {
  if (!packages::own_offers(db) || !is_set(order, "offer_number")) return std::nullopt;
  const OfferStanding standing = offer_standing(db, order);
  if (!standing.sent) return std::nullopt;
  if (standing.outdated) return outdated_offer_message(standing.sent_number);
  return "Angebot " + standing.sent_number +
         " ist verschickt. Änderst du, was darauf steht (Teile, Mengen, Preise, Versand, Lieferzeit), passt es "
         "nach dem Speichern nicht mehr zum Auftrag: Beim erneuten Senden bekommt das Angebot eine neue Nummer; das "
         "verschickte bleibt im Auftragsordner.";
}

}  // namespace app::offers
