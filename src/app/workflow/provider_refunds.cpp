/*
 * Pays out a noted refund through the payment provider, or takes over one already made there, and
 * stores its reference on the order and the payment. The payout first checks the local rows, then
 * asks for the state of the charge, and only then creates a refund. Provider calls run before the
 * write transactions, which stay short. The number of logged failures feeds the idempotency key,
 * so a lost answer leads to the same request again while a logged rejection leads to a new one.
 */
#include "app/workflow/provider_refunds.h"

#include <exception>
#include <string_view>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/core/version.h"
#include "app/core/formatting.h"
#include "app/stripe_client.h"
#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "app/workflow/refunds.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/numbers.h"

namespace app::workflow {

namespace {

namespace sc = app::stripe_client;
using Answer = std::pair<std::string, std::string>;

bool has_text(const sql::Value& value) {
  return value.is_text() && !value.as_text().empty();
}
// A null refunded amount becomes 0, which the payout then refuses as no refund noted.
double number_or_zero(const sql::Value& value) {
  return value.is_number() ? value.as_double() : 0.0;
}

// Stores a refund reference on the order and on its newest payment; does not commit.
void store_reference(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& reference) {
  // Both writes belong together, so call this inside a transaction; otherwise order and payment
  // could end up with different references.
  orders::records::set_refund_reference(db, order_id, reference);
  RefundMarks marks;
  // A missing reference is handed over as an explicit nullptr instead of leaving the mark at its
  // default.
  if (reference)
    marks.stripe_refund_id = *reference;
  else
    marks.stripe_refund_id = nullptr;
  _apply_refund_to_payment(db, order_id, marks);
}

// Runs `writes` and commits; rolls back and throws on any error, so nothing
// half-written waits on the connection for somebody else's commit.
template <class Writes>
void commit_writes(sql::Connection& db, Writes&& writes) {
  db.transaction([&] { writes(); });
}

// The text of a provider error as the user sees it.
std::string provider_text(const sc::ProviderError& error) {
  return error.display_text();
}

}  // namespace

// Equal arguments give an equal key: order 12, payment 7, 1999 cents and one failure end in
// "order-12-payment-7-1999-1". A change of format would give a repeated click a different key than
// the first request had, and the provider could then treat it as a second refund.
std::string refund_idempotency_key(std::int64_t order_id, std::int64_t payment_id, std::int64_t cents,
                                   std::int64_t attempts) {
  return "norvelka-refund-order-" + support::int_str(order_id) + "-payment-" + support::int_str(payment_id) + "-" +
         support::int_str(cents) + "-" + support::int_str(attempts);
}

// Returns a reference only when this call has just stored one. None therefore also covers an order
// that already had its reference. Errors thrown by the provider lookup are not caught here, so the
// caller must handle them.
std::optional<std::string> check_and_apply_refund_reference(sql::Connection& db, const sql::Row& order) {
  if (has_text(order["stripe_refund_id"])) return std::nullopt;
  const std::int64_t order_id = order["id"].as_int();
  // Takes the newest payment that has a checkout session; a later payment without one is passed
  // over.
  const std::optional<sql::Row> payment = db.query_one(
      "SELECT stripe_checkout_session_id FROM payments WHERE order_id = ? AND "
      "stripe_checkout_session_id IS NOT NULL ORDER BY id DESC LIMIT 1",
      {order_id});
  if (!payment || !has_text((*payment)["stripe_checkout_session_id"])) return std::nullopt;
  // Asked with no transaction of this connection open.
  const std::optional<sc::Json> refund = sc::find_refund(db, (*payment)["stripe_checkout_session_id"].as_text());
  // An answer without a non-empty string id is treated as no refund found, so nothing is written.
  if (!refund || !refund->is_object()) return std::nullopt;
  const auto id = refund->find("id");
  if (id == refund->end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  const std::string reference = id->get<std::string>();
  commit_writes(db, [&] { store_reference(db, order_id, reference); });
  return reference;
}

// Answers a pair of "success" or "error" and the message for the user. The amount comes from the
// payment's noted refund, not from the caller, so the refund must be noted before this is called.
Answer stripe_refund_order(sql::Connection& db, std::int64_t order_id) {
  const std::optional<sql::Row> order = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
  const std::optional<sql::Row> payment = _refund_payment(db, order_id);
  if (!order) return {"error", "Auftrag wurde nicht gefunden."};
  if (!payment || !has_text((*payment)["stripe_checkout_session_id"]))
    return {"error", "Dieser Auftrag wurde nicht über Stripe bezahlt – die Erstattung bitte selbst überweisen."};
  const Cents amount = Cents::from_real(number_or_zero((*payment)["refunded_amount"]));
  // Zero and negative amounts stop here, before any provider call.
  if (amount <= Cents()) return {"error", "Für diesen Auftrag ist keine Erstattung vermerkt."};
  // A stored reference blocks a second payout. It is written after a successful refund, so a
  // repeated click normally ends here.
  if (has_text((*order)["stripe_refund_id"]))
    return {"error",
            "Die Erstattung wurde bereits über Stripe ausgelöst (" + (*order)["stripe_refund_id"].as_text() + ")."};
  if (!sc::is_enabled(db)) return {"error", "Stripe ist nicht eingerichtet – die Erstattung wurde nicht ausgelöst."};

  const std::int64_t cents = amount.cents();
  // Counts earlier rejections of this order: 0 on the first try, 1 after one logged failure. The
  // count changes the key only after a failure was logged.
  const std::int64_t attempts =
      db.scalar("SELECT COUNT(*) FROM order_status_history WHERE order_id = ? AND event_type = ?",
                {order_id, STRIPE_REFUND_FAILED_EVENT})
          .as_int();
  const std::string session = (*payment)["stripe_checkout_session_id"].as_text();
  const std::int64_t payment_id = (*payment)["id"].as_int();

  // A refusal by the provider: logged, so that the next attempt sends a new key.
  const auto rejected = [&](const std::string& message) -> Answer {
    support::json::Value metadata = support::json::Value::object();
    metadata["amount"] = amount.to_real();
    metadata["error"] = message;
    // Committed on its own, since no other transaction is open at this point.
    commit_writes(
        db, [&] { log_status_event(db, order_id, STRIPE_REFUND_FAILED_EVENT, std::nullopt, std::nullopt, metadata); });
    return {"error", message};
  };

  sc::Json refund;
  try {
    // Nothing has been written yet: no write lock is held while the provider is asked.
    const std::optional<sc::ChargeState> state = sc::charge_state(db, session);
    if (!state)
      return {"error",
              "Bei Stripe wurde zu dieser Zahlung keine Belastung gefunden – die Erstattung wurde nicht "
              "ausgelöst."};
    // With 2000 cents noted, 2000 or more already refunded takes over the latest reference, while
    // 500 ends in an error. Neither case creates another refund, and neither logs an event.
    if (state->refunded > 0) {
      // Refunded already, in the program or in the provider's dashboard.
      if (state->refunded >= cents && state->latest_refund && state->latest_refund->is_object() &&
          state->latest_refund->value("id", sc::Json()).is_string()) {
        const std::string latest = (*state->latest_refund)["id"].get<std::string>();
        commit_writes(db, [&] { store_reference(db, order_id, latest); });
        return {"success", "Bei Stripe war die Zahlung bereits erstattet – Referenz " + latest + " übernommen."};
      }
      return {"error", "Bei Stripe wurden zu dieser Zahlung bereits " +
                           numbers::format_money_de(Cents::of(state->refunded)) + " € erstattet, vermerkt sind " +
                           numbers::format_money_de(amount) + " €. Bitte im Stripe-Dashboard prüfen – " +
                           version::APP_NAME + " zahlt nichts zusätzlich aus."};
    }
    // Refunding exactly the charged amount is allowed; only more than that is refused.
    if (cents > state->charged)
      return {"error",
              "Die Erstattung (" + numbers::format_money_de(amount) + " €) ist höher als die Stripe-Zahlung (" +
                  numbers::format_money_de(Cents::of(state->charged)) + " €) – bitte im Stripe-Dashboard prüfen."};
    const sc::Metadata metadata = {{"norvelka_order_id", support::int_str(order_id)},
                                   {"auftrag", formatting::order_label((*order)["order_number"])}};
    refund = sc::create_refund(db, state->payment_intent, cents,
                               refund_idempotency_key(order_id, payment_id, cents, attempts), metadata);
    // The exception lands in the last handler below, which logs no failure. The next attempt
    // therefore sends the same key again.
    if (!refund.is_object() || !refund.value("id", sc::Json()).is_string())
      throw std::runtime_error("Stripe-Antwort ohne Erstattungsnummer.");
  } catch (const sc::ProviderConnectionError& error) {
    // Nothing is logged: the next click sends the same key, and the provider
    // answers it with the refund it made, if it made one.
    return {"error", "Keine Antwort von Stripe (" + provider_text(error) +
                         "). Bitte gleich noch einmal auf „Erstatten“ klicken – doppelt ausgezahlt wird dabei nicht."};
  } catch (const sc::ProviderError& error) {
    // Logging the rejection raises the failure count, so a retry is a new request and not a repeat
    // of the refused one.
    return rejected("Stripe hat die Erstattung nicht ausgeführt: " + provider_text(error));
  } catch (const std::exception& error) {
    // Nothing is recorded for other errors, so the key stays as it was.
    return {"error", std::string("Die Erstattung konnte nicht ausgelöst werden: ") + error.what()};
  }

  const std::string refund_id = refund["id"].get<std::string>();
  // A missing status becomes an empty string, which counts further down as still being processed.
  const std::string status = refund.value("status", sc::Json()).is_string() ? refund["status"].get<std::string>() : "";
  // The refund has an id but did not go through. Its reference is not stored, so the order stays
  // open for another attempt under the next key.
  if (status == "failed" || status == "canceled")
    return rejected("Stripe hat die Erstattung abgelehnt (Status: " + status + ").");
  support::json::Value metadata = support::json::Value::object();
  metadata["amount"] = amount.to_real();
  metadata["refund_id"] = refund_id;
  metadata["status"] = status;
  // Reference and event commit together, so the history cannot show a refund that the order does
  // not carry.
  commit_writes(db, [&] {
    store_reference(db, order_id, refund_id);
    log_status_event(db, order_id, STRIPE_REFUND_EVENT, std::nullopt, std::nullopt, metadata);
  });
  // Any other status, such as "pending", is reported as handed over but not finished. The
  // reference is already stored by then.
  if (status == "succeeded")
    return {"success", numbers::format_money_de(amount) + " € wurden über Stripe erstattet (" + refund_id + ")."};
  return {"success", "Erstattung über " + numbers::format_money_de(amount) + " € an Stripe übergeben (" + refund_id +
                         ") – Stripe bearbeitet sie noch."};
}

// Replaces whatever reference is stored without checking it first; passing none clears it on the
// order.
void save_refund_reference(sql::Connection& db, std::int64_t order_id, const std::optional<std::string>& reference) {
  commit_writes(db, [&] { store_reference(db, order_id, reference); });
}

}  // namespace app::workflow
