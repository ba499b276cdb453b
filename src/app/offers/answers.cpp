#include "app/offers/answers.h"

#include <cstdint>
#include <optional>
#include <string>

#include "app/db/rows.h"
#include "app/offers/document.h"
#include "app/orders/vocabulary.h"
#include "app/payment_info.h"
#include "app/stripe_client.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "sql/connection.h"
#include "support/json.h"

namespace app::offers {

namespace {

using db::is_set;
using db::text_of;

constexpr const char* SENT_MESSAGE = "Das Angebot ist schon verschickt – die Zahlungsart lässt sich nicht mehr ändern.";

bool is_terminal(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, text_of(order, "status"));
}

}  // namespace

bool record_offer_accepted(sql::Connection& db, const sql::Row& order) {
  const std::int64_t order_id = order["id"].as_int();
  if (is_terminal(order) || is_set(order, "offer_accepted_at")) return false;

  bool accepted = false;
  db.transaction([&] {
    // Only the first of two overlapping confirmations changes the row.
    accepted = orders::records::mark_offer_accepted(db, order_id);
    if (!accepted) return;
    workflow::log_status_event(db, order_id, "offer_accepted");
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
  if (choice.empty() || !label) return support::Outcome<std::string>::refused("Unbekannte Zahlungsart.");
  // An offer sent in the meantime keeps the way it went out with.
  bool changed = false;
  db.transaction([&] { changed = orders::records::set_offer_payment_choice(db, order_id, choice); });
  if (!changed) return support::Outcome<std::string>::refused(SENT_MESSAGE);
  return support::Outcome<std::string>::ok(*label);
}

support::Outcome<bool> mark_offer_sent_by_hand(sql::Connection& db, const sql::Row& order,
                                               const std::optional<sql::Row>& customer) {
  const std::int64_t order_id = order["id"].as_int();
  if (is_terminal(order))
    return support::Outcome<bool>::refused("Der Auftrag ist beendet – ein Angebot lässt sich nicht mehr verschicken.");
  if (is_set(order, "offer_sent_at")) return support::Outcome<bool>::ok(false);
  write_offer_pdf_file(db, order, customer);
  bool marked = false;
  db.transaction([&] {
    // Of two overlapping marks only the first writes and logs.
    marked = orders::records::mark_offer_sent_once(db, order_id);
    if (!marked) return;
    support::json::Value metadata = support::json::Value::object();
    metadata["manual"] = true;
    workflow::log_status_event(db, order_id, "offer_sent", std::nullopt, std::nullopt, metadata);
  });
  return support::Outcome<bool>::ok(marked);
}

}  // namespace app::offers
