// Shipping an order and its tracking and pickup mails from the order page.
#include <optional>
#include <string>

#include "app/core/nav.h"
#include "app/core/formatting.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/mail/settings.h"
#include "app/orders/loaders.h"
#include "app/orders/payment_state.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "app/workflow/order_actions.h"
#include "app/workflow/shipping.h"
#include "app/workflow/status.h"
#include "support/text.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using namespace app::workflow;

namespace {

using db::text_only;

// Tests the text form of the column, so callers need not handle an empty cell themselves.
bool has_text(const sql::Row& row, const char* column) {
  return !text_only(row[column]).empty();
}

std::string order_label(const sql::Row& order) {
  return formatting::order_label(order["order_number"]);
}

// Yields the stripped number, or nothing when the field is missing, empty or blank: " 123 " gives
// "123", "  " gives nullopt. Both ship and send_tracking_email read the field through it, so they
// agree on what counts as no number.
std::optional<std::string> tracking_field(const web::Request& request) {
  const std::string number(support::text::strip(request.form.get("tracking_number", "")));
  if (number.empty()) return std::nullopt;
  return number;
}

// The `back` field when it is a path on this server, else the order page.
std::string return_target(const web::Request& request, std::int64_t order_id) {
  // The value comes from the posted form, so it becomes a redirect target only after
  // is_local_target accepts it; a missing field is tested as an empty string.
  const std::string back = request.form.get("back", "");
  return nav::is_local_target(back) ? back : order_page(order_id);
}

}  // namespace

// Marks the order as shipped and then ends in one of two ways: with a mail it reports the result
// of sending, without one it leaves an undo record in the session. The two exclude each other, so
// a change announced by mail offers no undo.
web::Response ship(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  // Worked out before the checks so that a refusal by may_ship leads back to the same page as a
  // success.
  const std::string target = return_target(request, order_id);
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  // The customer is required too, because the mail branch dereferences it after the status has
  // already been changed.
  if (!order || !customer) {
    web::flash(MSG_ORDER_NOT_FOUND, "error");
    return to_order_list();
  }
  if (const auto allowed = may_ship(*order); !allowed) {
    web::flash(allowed.error(), "error");
    return web::redirect(target);
  }
  const std::optional<std::string> number = tracking_field(request);
  // Taken before mark_shipped, since the undo record needs the status that the call replaces.
  const std::string old_status = text_only((*order)["status"]);
  // The event id is kept for the undo record, which names the change to take back by it.
  const std::int64_t event_id = mark_shipped(db, *order, number);

  const std::string label = order_label(*order);
  // Only the exact value "1" asks for the mail; a missing field or another value such as "on"
  // takes the undo branch below.
  if (request.form.get("send_mail", "") == "1") {
    // A shipping method means the parcel was sent, none means pickup. The one flag picks both
    // halves of the message, so the state and the mail named in it match.
    const bool sent_away = has_text(*order, "shipping_method");
    // The order is already marked at this point, and a failed mail does not take that back here;
    // the error text therefore reports both facts.
    const auto sent = send_shipped_mail(db, *order, *customer, number);
    const std::string done = sent_away ? "als versendet markiert" : "als abholbereit gemeldet";
    const std::string mail = sent_away ? "Versandmail" : "Abholbereit-Mail";
    if (!sent)
      web::flash(label + " ist " + done + ", die " + mail + " konnte aber nicht gesendet werden: " + sent.error(),
                 "error");
    else
      web::flash(label + " ist " + done + " und die " + mail + " wurde gesendet.", "success");
    return web::redirect(target);
  }

  // Stored under the key that undo_status in status.cpp pops. A later status change writes the
  // same key, so only the latest one can be undone.
  web::session().set(STATUS_UNDO_KEY, status_undo_record(order_id, event_id, old_status, "versendet"));
  web::flash(label + ": Status auf „" + orders::shipped_label(*order) + "“ gesetzt", "status_undo");
  return web::redirect(target);
}

// Checks the order, its state, the mail setup and the customer's address in turn. The first
// failure ends the request before send_tracking_update runs, so a refused post does not hand on
// the typed number.
web::Response send_tracking_email(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order || !customer) {
    web::flash(MSG_ORDER_NOT_FOUND, "error");
    return to_order_list();
  }
  if (const auto allowed = may_send_tracking_mail(*order); !allowed) {
    web::flash(allowed.error(), "error");
    return web::redirect(order_page(order_id));
  }
  // Tested ahead of the update so that a missing mail setup is explained with the place to fix it,
  // not reported as a failed sending.
  if (!app::mail::client::mail_sender(db)) {
    web::flash("Bitte zuerst unter Einstellungen → Firma & E-Mail den Versand einrichten.", "error");
    return web::redirect(order_page(order_id));
  }
  if (!has_text(*customer, "email")) {
    web::flash(NO_CUSTOMER_EMAIL, "error");
    return web::redirect(order_page(order_id));
  }
  const auto sent = send_tracking_update(db, *order, *customer, tracking_field(request));
  // The error text says the number was saved, which holds only as long as send_tracking_update
  // stores it before it tries the mail.
  if (!sent)
    web::flash("Sendungsnummer wurde gespeichert, E-Mail konnte aber nicht gesendet werden: " + sent.error(), "error");
  else
    web::flash("Versandmail wurde an den Kunden gesendet.", "success");
  return web::redirect(return_target(request, order_id));
}

// Tests only that order and customer exist and that the order's state allows the notice; whatever
// else prevents sending reaches the user through the error of send_pickup_notice.
web::Response send_pickup_email(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order || !customer) {
    web::flash(MSG_ORDER_NOT_FOUND, "error");
    return to_order_list();
  }
  const std::string target = return_target(request, order_id);
  if (const auto allowed = may_send_pickup_mail(*order); !allowed) {
    web::flash(allowed.error(), "error");
    return web::redirect(target);
  }
  const auto sent = send_pickup_notice(db, *order, *customer);
  if (!sent)
    web::flash("E-Mail konnte nicht gesendet werden: " + sent.error(), "error");
  else
    web::flash("Abholbereit-Mail wurde an den Kunden gesendet.", "success");
  return web::redirect(target);
}

}  // namespace app::routes::order_pages
