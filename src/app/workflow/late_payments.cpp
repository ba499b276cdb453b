/*
 * Settles a payment that arrived for an expired order, either by restoring the earlier status or
 * by noting a refund. Both decisions run through one helper, where the record update reports
 * whether the decision was still open and the history event follows only if it was. The lookup is
 * just a first check, since the state can change before the transaction starts. The provider is
 * asked only after the refund note is committed.
 */
#include "app/workflow/late_payments.h"

#include <exception>
#include <string>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/order_editor/amounts.h"
#include "app/orders/loaders.h"
#include "app/stripe_client.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "app/workflow/provider_refunds.h"
#include "app/workflow/refunds.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/log.h"
#include "support/numbers.h"

namespace app::workflow {

namespace {

// Takes the decision on the order (`take`, which clears the flag of a
// waiting decision) and runs `writes` in one immediate transaction; true when
// this call took the decision. A second decision posted at the same moment
// finds the flag cleared and changes nothing.
template <class Take, class Writes>
bool decide(sql::Connection& db, Take&& take, Writes&& writes) {
  bool taken = false;
  db.transaction([&] {
    taken = take();
    // An exception from the writes also rolls back the cleared flag, so the decision stays open
    // and can be taken again.
    if (taken) writes();
  });
  return taken;
}

}  // namespace

support::Outcome<sql::Row> get_late_payment_order(sql::Connection& db, std::int64_t order_id) {
  auto found = orders::get_order_and_customer(db, order_id);
  if (!found.order) return support::Outcome<sql::Row>::refused("Auftrag wurde nicht gefunden.");
  const sql::Row& order = *found.order;
  // Flag and status must both match; a null flag counts as not set.
  const bool flagged = order["payment_after_expiry"].is_number() && order["payment_after_expiry"].as_int() != 0;
  const bool expired = order["status"].is_text() && order["status"].as_text() == "abgelaufen";
  if (!flagged || !expired) return support::Outcome<sql::Row>::refused(NO_LATE_PAYMENT_MESSAGE);
  // The row is moved out of the lookup result, so the local reference to it must not be read after
  // this line.
  return support::Outcome<sql::Row>::ok(std::move(*found.order));
}

support::Outcome<> accept_late_payment(sql::Connection& db, std::int64_t order_id) {
  // The newest expiry event tells where the order stood: if it expired from in_arbeit, it returns
  // to in_arbeit. An order that expired more than once uses the last expiry.
  const sql::Value old_status = db.scalar(
      "SELECT old_status FROM order_status_history WHERE order_id = ? AND event_type = 'offer_expired' "
      "ORDER BY id DESC LIMIT 1",
      {order_id});
  // Without an expiry event, or with an empty old status in it, the order falls back to angefragt.
  const std::string restored =
      old_status.is_text() && !old_status.as_text().empty() ? old_status.as_text() : std::string("angefragt");
  const auto restore = [&] { return orders::records::accept_late_payment(db, order_id, restored); };
  if (decide(db, restore,
             [&] { log_status_event(db, order_id, "late_payment_accepted", std::string("abgelaufen"), restored); }))
    return support::Outcome<>::ok({});
  return support::Outcome<>::refused(NO_LATE_PAYMENT_MESSAGE);
}

support::Outcome<std::string> refund_late_payment(sql::Connection& db, std::int64_t order_id, const sql::Row& order) {
  // The newest payment row gives the amount. The order's own amount is used only when no numeric
  // payment amount is found.
  const sql::Value paid =
      db.scalar("SELECT amount FROM payments WHERE order_id = ? ORDER BY id DESC LIMIT 1", {order_id});
  // Passing through Cents fixes the amount to whole cents once, so the order, the payment, the
  // event and the message all carry the same figure.
  const double amount =
      Cents::from_real(paid.is_number() ? paid.as_double() : order_editor::order_amount(db, order)).to_real();
  const auto note_refund = [&] { return orders::records::refund_late_payment(db, order_id, amount); };
  const bool taken = decide(db, note_refund, [&] {
    _apply_refund_to_payment(db, order_id,
                             {.refunded_amount = amount,
                              .refund_reason = std::string(LATE_PAYMENT_REFUND_REASON),
                              .refund_note = std::string(LATE_PAYMENT_REFUND_NOTE)});
    support::json::Value metadata = support::json::Value::object();
    metadata["amount"] = amount;
    log_status_event(db, order_id, "late_payment_refunded", std::nullopt, std::nullopt, metadata);
  });
  if (!taken) return support::Outcome<std::string>::refused(NO_LATE_PAYMENT_MESSAGE);

  // A refund the user already made in the provider's dashboard is taken over
  // now; the note above is committed whatever the provider answers.
  std::optional<std::string> reference;
  // The order is read again because the caller's row predates the transaction above.
  if (stripe_client::is_configured(db)) {
    try {
      if (const auto fresh = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id}))
        reference = check_and_apply_refund_reference(db, *fresh);
    } catch (...) {
      // The note stands; the reference then counts as not found.
      support::log::get_logger("app.workflow")
          .warning("Rueckerstattungsreferenz von Auftrag " + std::to_string(order_id) + " nicht abgefragt");
      reference.reset();
    }
  }
  const std::string money = numbers::format_money_de(amount);
  // The message depends on what is left to do: nothing when a reference was taken over, a payout
  // through Stripe when one is available, otherwise a transfer by hand.
  if (reference)
    return support::Outcome<std::string>::ok("Erstattung vermerkt, Stripe-Referenz " + *reference + " übernommen.");
  else if (_stripe_refund_available(db, order_id))
    return support::Outcome<std::string>::ok(
        "Erstattung über " + money + " € vermerkt – die Rückzahlung jetzt unter „Ergebnis“ über Stripe auslösen.");
  else
    return support::Outcome<std::string>::ok("Erstattung über " + money + " € vermerkt – bitte selbst zurückzahlen.");
}

}  // namespace app::workflow
