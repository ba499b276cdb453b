// Offers and invoices made in an outside program: the order page's note of
// the outside offer, and the page that notes the outside invoice and
// captures the customer's payment by hand. Each view checks the document
// mode itself.
#include <optional>
#include <string>
#include <vector>

#include "app/core/nav.h"
#include "app/core/numbers.h"
#include "app/packages.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/routes/form_tokens.h"
#include "app/offers/numbers.h"
#include "app/offers/outside.h"
#include "app/orders/loaders.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/payment_methods.h"
#include "app/routes/orders/common.h"
#include "app/routes/orders/views.h"
#include "support/text.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::order_pages {

namespace orders = app::orders;
using namespace app::offers;

namespace {

using db::text_of;

bool is_terminal(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, text_of(order, "status"));
}

jinja::Value state_value(const std::string& number, bool paid, const std::string& paid_date,
                         const std::string& method) {
  jinja::Dict d;
  d.set("number", number);
  d.set("paid", paid);
  d.set("paid_date", paid_date);
  d.set("method", method);
  return jinja::Value(std::move(d));
}

}  // namespace

// POST /auftraege/<id>/angebot/vermerken (form fields
// `external_offer_number`, `back`).
web::Response note_external_offer(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = orders::get_order_and_customer(db, order_id);
  if (!order) web::abort(404);
  const std::string back = request.form.get("back", "");
  const std::string target = nav::is_local_target(back) ? back : order_page(order_id);
  const auto noted = note_outside_offer(db, *order, request.form.get("external_offer_number", ""));
  if (!noted) {
    web::flash(noted.error(), "error");
    return web::redirect(target);
  }
  const std::string& number = noted.value();
  web::flash(number.empty() ? std::string("Angebot vermerkt.") : "Angebot " + number + " vermerkt.", "success");
  return web::redirect(target);
}

// GET and POST /auftraege/<id>/zahlung-erfassen (query parameter `back`;
// form fields `external_invoice_number`, `already_paid`, `paid_date`,
// `payment_method`).
web::Response external_invoice(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  // References, not a structured binding: Clang 14 cannot capture a binding
  // in the booking's lambda below.
  const orders::OrderAndCustomer found = orders::get_order_and_customer(db, order_id);
  const std::optional<sql::Row>& order = found.order;
  const std::optional<sql::Row>& customer = found.customer;
  if (!order) web::abort(404);
  const std::string target = nav::resolve_back(order_page(order_id));
  if (packages::own_invoices(db))
    return web::redirect(web::url_for("invoices.new", {{"order_id", order_id}, {"back", target}}));
  if (is_terminal(*order)) {
    web::flash("Auftrag befindet sich bereits in einem abgeschlossenen Zustand.", "error");
    return web::redirect(order_page(order_id));
  }

  if (request.method != "POST") {
    const std::string number = text_of(*order, "external_invoice_number");
    const std::string method = orders::preselected_method(db, *order, payment_methods::active_methods(db));
    return render_page(
        "orders/external_invoice.html",
        outside_invoice_context(db, *order, customer, target, state_value(number, true, today_iso(), method)));
  }

  OutsideInvoicePost post;
  post.number = outside_number(request.form.get("external_invoice_number", ""));
  post.box_ticked = request.form.get("already_paid", "") == "on";
  post.paid_date = std::string(support::text::strip(request.form.get("paid_date", "")));
  post.method = request.form.get("payment_method", "");
  // The payment provider may be asked before the booking: the token is
  // taken before it, so a second post waits for this one's answer.
  std::vector<std::string> errors;
  const auto reply = form_tokens::book_once(
      db, form_tokens::posted_token(request), order_page(order_id),
      [&] {
        const auto saved = save_outside_invoice(db, *order, post);
        errors = saved.errors();
        if (!saved) return std::optional<form_tokens::Answer>();
        const OutsideInvoice& outcome = saved.value();
        const std::string message =
            outcome.captured      ? "Zahlung über " + numbers::format_money_de(outcome.amount) + " € wurde erfasst."
            : post.number.empty() ? "Gespeichert."
                                  : "Rechnung wurde vermerkt.";
        return std::optional<form_tokens::Answer>({target, {{"success", message}}});
      },
      form_tokens::Lock::BeforeBooking);
  if (reply.repeated || errors.empty()) return form_tokens::give(reply.answer);
  for (const std::string& message : errors) web::flash(message, "error");
  const OutsideInvoicePost shown = worked_out(db, *order, post);
  return render_page("orders/external_invoice.html",
                     outside_invoice_context(db, *order, customer, target,
                                             state_value(post.number, true, shown.paid_date, shown.method)));
}

}  // namespace app::routes::order_pages
