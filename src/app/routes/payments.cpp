// Blueprint `payments` under /auftraege: the payment actions of an order's
// page (offer mail, card payment link, invoice of a paid order). The own-order
// guard and the document-mode guard refuse them by endpoint before the views run.
#include <set>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/digital.h"
#include "app/routes/form_tokens.h"
#include "app/invoices/creation.h"
#include "app/invoices/mail.h"
#include "app/invoices/pdf_file.h"
#include "app/invoices/vocabulary.h"
#include "app/orders/loaders.h"
#include "app/payments/offer_mail.h"
#include "app/payments/order_links.h"
#include "app/payments/order_payments.h"
#include "app/routes/blueprints.h"
#include "app/routes/route_table.h"
#include "sql/connection.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::payments {

namespace {

namespace pay = app::payments;

// Redirects to the order's page. Flash messages set before it travel in the session and show up
// there.
web::Response to_order(std::int64_t order_id) {
  return web::redirect(web::url_for("orders.show", {{"order_id", support::int_str(order_id)}}));
}

// The shared answer of the views that load the order first: without an order there is no page to
// return to, so it goes to the order list.
web::Response order_missing() {
  web::flash("Auftrag wurde nicht gefunden.", "error");
  return web::redirect(web::url_for("orders.index"));
}

web::Response flashed(const pay::Flash& f, std::int64_t order_id) {
  web::flash(f.message, f.category);
  return to_order(order_id);
}

// Two different results lead to an error here: a failed outcome, which may carry several messages,
// and a successful outcome whose kind says that the order is missing.
web::Response send_offer(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  const support::Outcome<pay::OfferSent> outcome = pay::send_offer(db::get_db(), order_id);
  if (!outcome) {
    for (const std::string& message : outcome.errors()) web::flash(message, "error");
    return to_order(order_id);
  }
  const pay::OfferSent& sent = outcome.value();
  // Warnings are flashed before the kind is looked at, so they show up whether the order was found
  // or not.
  for (const std::string& message : sent.warnings) web::flash(message, "error");
  // Has to come before the success message, which names the recipient of a mail that was sent.
  if (sent.kind == pay::OfferSent::OrderMissing) {
    web::flash(pay::OFFER_ORDER_MISSING_MESSAGE, "error");
    return web::redirect(web::url_for("orders.index"));
  }
  web::flash("Angebot wurde an " + sent.recipient + " gesendet.", "success");
  return to_order(order_id);
}

web::Response cancel_link(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = app::orders::get_order_and_customer(db, order_id);
  if (!order) return order_missing();
  return flashed(pay::cancel_link(db, *order), order_id);
}

web::Response create_link(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = app::orders::get_order_and_customer(db, order_id);
  if (!order) return order_missing();
  // Besides the order, this action gets the customer loaded with it; cancelling and checking a
  // link pass the order alone.
  return flashed(pay::create_link(db, *order, customer), order_id);
}

web::Response check_link(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const auto [order, customer] = app::orders::get_order_and_customer(db, order_id);
  if (!order) return order_missing();
  // The delivery of digital goods is handed in as a function, so this view decides which one the
  // payment check gets.
  return flashed(pay::check_link(db, *order, digital::deliver), order_id);
}

// The invoice the paid order would get, printed without being stored.
web::Response invoice_preview(web::Request& request) {
  sql::Connection& db = db::get_db();
  const auto [order, customer] = app::orders::get_order_and_customer(db, request.view_arg_int("order_id"));
  // Answers 404 where the other views of this blueprint flash a message and redirect.
  if (!order) web::abort(404);
  const sql::Row record = pay::stripe_invoice_preview_record(db, *order, support::format_local_now("%Y-%m-%d"));
  // A record of its own always prints.
  web::Response response(app::invoices::render_invoice_pdf_bytes(db, 0, record, true).value(), 200, "application/pdf");
  // `inline` lets the browser show the PDF in place; the file name serves for saving it.
  response.headers.set("Content-Disposition", "inline; filename=\"Rechnung-Vorschau.pdf\"");
  return response;
}

// Creates the invoice and then mails it, in two separate steps: the booking under the form token
// comes first, the mail after it. A failed mail therefore leaves the invoice in place and only
// changes the message.
web::Response create_invoice(web::Request& request) {
  const std::int64_t order_id = request.view_arg_int("order_id");
  sql::Connection& db = db::get_db();
  const std::string token = form_tokens::posted_token(request);
  const std::optional<sql::Row> order = app::orders::get_order_and_customer(db, order_id).order;
  if (!order) return order_missing();
  // Null and empty text both count as unpaid; any other value lets the order through.
  if ((*order)["stripe_paid_at"].is_null() ||
      ((*order)["stripe_paid_at"].is_text() && (*order)["stripe_paid_at"].as_text().empty())) {
    web::flash("Für diesen Auftrag liegt noch keine bestätigte Zahlung vor.", "error");
    return to_order(order_id);
  }
  if (const auto existing = pay::order_invoice_id(db, order_id)) {
    // A repeat of the click that made the invoice gets the first answer, not
    // the refusal of a second invoice. Asked only now: the answer is stored
    // with the invoice, so once the invoice is seen, so is that answer.
    if (const auto earlier = form_tokens::earlier_answer(db, token)) return form_tokens::give(*earlier);
    web::flash(app::invoices::ALREADY_INVOICED_MESSAGE, "error");
    return web::redirect(web::url_for("invoices.show", {{"invoice_id", support::int_str(*existing)}}));
  }
  const std::string order_url = web::url_for("orders.show", {{"order_id", support::int_str(order_id)}});
  // Both are filled inside the callback and read after it: `created` holds the invoice id and
  // number, `refusal` the reason why no invoice was made.
  std::pair<std::int64_t, std::string> created;
  std::string refusal;
  const auto reply = form_tokens::book_once(db, token, order_url, [&] {
    try {
      created = pay::create_stripe_invoice(db, *order);
    } catch (const pay::InvoiceCreateError& e) {
      // The empty answer tells book_once that nothing was booked. Only this exception type becomes
      // a message; others leave the view.
      refusal = e.what();
      return std::optional<form_tokens::Answer>();
    }
    return std::optional<form_tokens::Answer>(
        {order_url, {{"success", "Rechnung „" + created.second + "“ wurde erstellt."}}});
  });
  // Must stay ahead of the code below: a repeated post gets the stored answer and must neither
  // read `created` nor send the mail again.
  if (reply.repeated) return form_tokens::give(reply.answer);
  if (!refusal.empty()) {
    web::flash(refusal, "error");
    return to_order(order_id);
  }
  const auto& [invoice_id, number] = created;
  // Starts without messages, because the text stored during the booking says only that the invoice
  // was created; exactly one of the two branches below adds the full one.
  form_tokens::Answer answer{order_url, {}};
  try {
    const std::string recipient = app::invoices::send_invoice_email(db, invoice_id);
    answer.messages.push_back(
        {"success", "Rechnung „" + number + "“ wurde erstellt und an " + recipient + " gesendet."});
  } catch (const app::invoices::InvoiceSendError& e) {
    answer.messages.push_back({"error", "Rechnung „" + number + "“ wurde erstellt, aber nicht versendet: " + e.what()});
  }
  // Replaces the stored answer, so that a repeat of this post also reports how the mail went. If
  // the request ends before this point, the shorter answer from the booking remains.
  form_tokens::update_answer(db, token, answer);
  return form_tokens::give(answer);
}

// In registration order.
const std::vector<Route>& route_table() {
  // `create_link` gets its handling of repeated posts from the once_view wrapper; `create_invoice`
  // works with the token itself, since it updates its answer after the mail.
  static const std::vector<Route> table = {
      {"/<int:order_id>/rechnung/vorschau", GET, "invoice_preview", invoice_preview},
      {"/<int:order_id>/rechnung/erstellen", POST, "create_invoice", create_invoice},
      {"/<int:order_id>/angebot/senden", POST, "send_offer", send_offer},
      {"/<int:order_id>/zahlungslink/entfernen", POST, "cancel_link", cancel_link},
      {"/<int:order_id>/zahlungslink/erstellen", POST, "create_link", form_tokens::once_view(create_link)},
      {"/<int:order_id>/zahlungslink/pruefen", POST, "check_link", check_link},
  };
  return table;
}

}  // namespace

web::Blueprint& bp() {
  // The initializer runs on the first call only, so the routes are added once; `b` is static too,
  // which keeps the returned reference valid.
  static web::Blueprint& blueprint = []() -> web::Blueprint& {
    static web::Blueprint b("payments", "/auftraege");
    add_routes(b, route_table());
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::payments
