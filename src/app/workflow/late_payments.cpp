#include "app/workflow/late_payments.h"

#include <exception>
#include <string>

#include "app/core/numbers.h"
#include "app/db/connection.h"
#include "app/order_editor/amounts.h"
#include "app/orders/loaders.h"
#include "app/payments/stripe.h"
#include "app/workflow/event_log.h"
#include "app/workflow/provider_refunds.h"
#include "app/workflow/refunds.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/log.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/session.h"

namespace app::workflow {

namespace {

web::Response to_order_page(std::int64_t order_id) {
  return web::redirect(web::url_for("orders.show", {{"order_id", order_id}}));
}

// Clears the flag of a waiting decision and runs `writes` in one immediate
// transaction; true when this call took the decision. A second decision
// posted at the same moment finds the flag cleared and changes nothing.
template <class Writes>
bool decide(sql::Connection& db, std::int64_t order_id, const std::string& set_clause, const sql::Params& values,
            Writes&& writes) {
  bool taken = false;
  sql::Params params = values;
  params.add(order_id);
  db.transaction([&] {
    db.execute("UPDATE orders SET " + set_clause +
                   ", payment_after_expiry = 0, updated_at = datetime('now') "
                   "WHERE id = ? AND payment_after_expiry = 1 AND status = 'abgelaufen'",
               params);
    taken = db.changes() > 0;
    if (taken) writes();
  });
  if (!taken) web::flash(NO_LATE_PAYMENT_MESSAGE, "error");
  return taken;
}

}  // namespace

std::optional<sql::Row> _get_late_payment_order(sql::Connection& db, std::int64_t order_id) {
  auto found = orders::_get_order_and_customer(db, order_id);
  if (!found.order) {
    web::flash("Auftrag wurde nicht gefunden.", "error");
    return std::nullopt;
  }
  const sql::Row& order = *found.order;
  const bool flagged = order["payment_after_expiry"].is_number() && order["payment_after_expiry"].as_int() != 0;
  const bool expired = order["status"].is_text() && order["status"].as_text() == "abgelaufen";
  if (!flagged || !expired) {
    web::flash(NO_LATE_PAYMENT_MESSAGE, "error");
    return std::nullopt;
  }
  return std::move(found.order);
}

web::Response late_payment_accept(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  if (!_get_late_payment_order(db, order_id)) return to_order_page(order_id);
  const sql::Value old_status = db.scalar(
      "SELECT old_status FROM order_status_history WHERE order_id = ? AND event_type = 'offer_expired' "
      "ORDER BY id DESC LIMIT 1",
      {order_id});
  const std::string restored =
      old_status.is_text() && !old_status.as_text().empty() ? old_status.as_text() : std::string("angefragt");
  if (decide(db, order_id, "status = ?", {restored},
             [&] { _log_status_event(db, order_id, "late_payment_accepted", std::string("abgelaufen"), restored); }))
    web::flash("Zahlung angenommen – der Auftrag läuft normal weiter.", "success");
  return to_order_page(order_id);
}

web::Response late_payment_refund(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const std::optional<sql::Row> order = _get_late_payment_order(db, order_id);
  if (!order) return to_order_page(order_id);
  const sql::Value paid =
      db.scalar("SELECT amount FROM payments WHERE order_id = ? ORDER BY id DESC LIMIT 1", {order_id});
  const double amount =
      support::round_to(paid.is_number() ? paid.as_double() : order_editor::_order_amount(db, *order), 2);
  const bool taken = decide(db, order_id, "erstattung_betrag = ?", {amount}, [&] {
    _apply_refund_to_payment(db, order_id,
                             {.refunded_amount = amount,
                              .refund_reason = std::string(LATE_PAYMENT_REFUND_REASON),
                              .refund_note = std::string(LATE_PAYMENT_REFUND_NOTE)});
    support::json::Value metadata = support::json::Value::object();
    metadata["amount"] = amount;
    _log_status_event(db, order_id, "late_payment_refunded", std::nullopt, std::nullopt, metadata);
  });
  if (!taken) return to_order_page(order_id);

  // A refund the user already made in the provider's dashboard is taken over
  // now; the note above is committed whatever the provider answers.
  std::optional<std::string> reference;
  if (stripe_client::is_configured(db)) {
    try {
      if (const auto fresh = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id}))
        reference = _check_and_apply_refund_reference(db, *fresh);
    } catch (...) {
      // The note stands; the reference then counts as not found.
      support::log::get_logger("app.workflow")
          .warning("Rueckerstattungsreferenz von Auftrag " + std::to_string(order_id) + " nicht abgefragt");
      reference.reset();
    }
  }
  const std::string money = numbers::format_money_de(amount);
  if (reference)
    web::flash("Erstattung vermerkt, Stripe-Referenz " + *reference + " übernommen.", "success");
  else if (_stripe_refund_available(db, order_id))
    web::flash(
        "Erstattung über " + money + " € vermerkt – die Rückzahlung jetzt unter „Ergebnis“ über Stripe auslösen.",
        "success");
  else
    web::flash("Erstattung über " + money + " € vermerkt – bitte selbst zurückzahlen.", "success");
  return to_order_page(order_id);
}

}  // namespace app::workflow
