// Calling off an order from its page: the abort of an unpaid order, or the
// way to the withdrawal or the cancellation.
#include <optional>
#include <string>

#include "app/core/nav.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/orders/loaders.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "app/workflow/abort.h"
#include "app/workflow/cancellation_basis.h"
#include "app/workflow/order_actions.h"
#include "app/orders/facts.h"
#include "app/workflow/payment_link.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using namespace app::workflow;

namespace {

using db::text_of;

// Where an order that is not aborted goes: the decision for a paid order
// (rules of withdrawal, missing basis and cancellation); none when the
// order may be aborted.
std::optional<web::Response> decide(sql::Connection& db, const sql::Row& order, const std::string& back) {
  const std::int64_t order_id = order["id"].as_int();
  if (const auto allowed = may_abort(order); !allowed) {
    web::flash(allowed.error(), "error");
    return web::redirect(back);
  }
  if (text_of(order["order_type"]) == "standard" && standard_contract_exists(db, order))
    return web::redirect(web::url_for("orders.withdrawal_form", {{"order_id", order_id}, {"back", back}}));
  if (!order_has_payment(db, order_id)) return std::nullopt;
  if (!storno_basis(db, order)) {
    web::flash(
        "Für diesen Auftrag liegt bereits eine Zahlung vor, aber noch keine Rechnung - bitte zuerst eine "
        "Rechnung erstellen, bevor du stornierst.",
        "error");
    return web::redirect(back);
  }
  return web::redirect(web::url_for("orders.cancel_form", {{"order_id", order_id}, {"back", back}}));
}

}  // namespace

web::Response cancel_start(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const std::string posted_back = request.form.get("back", "");
  const std::string back = nav::is_local_target(posted_back) ? posted_back : order_page(order_id);
  const std::optional<sql::Row> loaded = orders::get_order_and_customer(db, order_id).order;
  if (!loaded) {
    web::flash("Auftrag wurde nicht gefunden.", "error");
    return web::redirect(nav::url_or("orders.index", {}, "/auftraege/"));
  }
  if (auto elsewhere = decide(db, *loaded, back)) return std::move(*elsewhere);

  // A payment made through the link in its last moments is booked here and
  // sends the order the way of a paid one.
  const LinkSwitchOff link = switch_off_payment_link(db, *loaded);
  if (link.payment_found) {
    const std::optional<sql::Row> now = orders::get_order_and_customer(db, order_id).order;
    if (now)
      if (auto elsewhere = decide(db, *now, back)) return std::move(*elsewhere);
  }

  const AbortResult aborted = abort_order(db, order_id, link);
  if (!aborted.aborted) {
    if (!aborted.order) {
      web::flash("Auftrag wurde nicht gefunden.", "error");
      return web::redirect(nav::url_or("orders.index", {}, "/auftraege/"));
    }
    if (auto elsewhere = decide(db, *aborted.order, back)) return std::move(*elsewhere);
    return web::redirect(back);
  }
  const std::optional<std::int64_t> credit_note_id = aborted.credit_note_id;
  for (const std::string& error : finish_abort(db, order_id, credit_note_id)) web::flash(error, "error");
  std::string message = "Auftrag wurde abgebrochen.";
  if (credit_note_id) message += " Die offene Rechnung ist mit einer Korrekturrechnung aufgehoben.";
  web::flash(message, "success");
  return web::redirect(order_page(order_id));
}

}  // namespace app::routes::order_pages
