#include "app/offers/outside.h"

#include <exception>

#include "app/core/nav.h"
#include "app/core/numbers.h"
#include "app/core/packages.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/form_tokens.h"
#include "app/db/rows.h"
#include "app/invoices/issue_dates.h"
#include "app/offers/numbers.h"
#include "app/order_editor/amounts.h"
#include "app/orders/loaders.h"
#include "app/orders/payment_state.h"
#include "app/orders/vocabulary.h"
#include "app/payments/methods.h"
#include "app/payments/stripe.h"
#include "app/workflow/event_log.h"
#include "app/workflow/order_facts.h"
#include "sql/connection.h"
#include "support/encoding.h"
#include "support/iso_date.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::offers {

namespace {

using db::is_set;
using db::text_of;

const support::log::Logger& logger() {
  static const support::log::Logger* instance = new support::log::Logger("app.offers");
  return *instance;
}

// The first `max` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max && pos < text.size(); ++count) support::encoding::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

std::string outside_number(const web::Request& request, const std::string& field) {
  return first_chars(support::text::strip(request.form.get(field, "")), OUTSIDE_NUMBER_MAX);
}

std::string order_page(std::int64_t order_id) {
  return web::url_for("orders.show", {{"order_id", order_id}});
}

bool is_terminal(const sql::Row& order) {
  return orders::contains(orders::RED_TERMINAL_STATUSES, text_of(order, "status"));
}

sql::Value text_or_null(const std::string& text) {
  return text.empty() ? sql::Value(nullptr) : sql::Value(text);
}

std::optional<support::json::Value> number_metadata(const std::string& number) {
  if (number.empty()) return std::nullopt;
  support::json::Value metadata = support::json::Value::object();
  metadata["number"] = number;
  return metadata;
}

// Switches the order's card payment link off before a capture is stored.
// True when the link may leave the order: the provider confirmed the
// switch-off and knows no paid checkout of it. Without a key, or when the
// provider fails, the link stays, so the poller records a card payment
// made through it.
bool link_may_go(sql::Connection& db, const std::string& link) {
  try {
    if (!stripe_client::deactivate_payment_link(db, link)) return false;
    return !stripe_client::find_paid_session(db, link).has_value();
  } catch (const stripe_client::NotConfiguredError&) {
    return false;
  } catch (const stripe_client::ProviderError& e) {
    // Status and code only: the provider's text can quote the key.
    logger().warning("Zahlungslink " + link + " bei Zahlungserfassung nicht geprueft (" + e.log_text() + ")");
    return false;
  }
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

web::Response render_outside_invoice(sql::Connection& db, const sql::Row& order,
                                     const std::optional<sql::Row>& customer, const std::string& back_url,
                                     const jinja::Value& state, int status = 200) {
  const std::int64_t order_id = order["id"].as_int();
  const std::optional<sql::Row> payment =
      db.query_one("SELECT * FROM payments WHERE order_id = ? ORDER BY id LIMIT 1", {order_id});
  jinja::List methods;
  for (const payment_methods::Method& m : payment_methods::active_methods(db)) {
    jinja::Dict d;
    d.set("key", m.key);
    d.set("label", m.label);
    methods.push_back(jinja::Value(std::move(d)));
  }
  jinja::Dict c;
  c.set("order", template_row(order));
  c.set("customer", customer ? template_row(*customer) : jinja::Value::none());
  c.set("payment", payment ? template_row(*payment) : jinja::Value::none());
  c.set("amount", order_editor::_order_amount(db, order));
  c.set("order_title", order_editor::_order_title(order_editor::_order_items(db, order_id)));
  c.set("back_url", back_url);
  c.set("methods", jinja::Value(std::move(methods)));
  c.set("state", state);
  return render_page("orders/external_invoice.html", c, status);
}

}  // namespace

web::Response note_external_offer(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  const auto [order, customer] = orders::_get_order_and_customer(db, order_id);
  if (!order) web::abort(404);
  const std::string back = request.form.get("back", "");
  const std::string target = nav::is_local_target(back) ? back : order_page(order_id);
  if (packages::own_offers(db) || is_terminal(*order)) {
    web::flash("Das Angebot lässt sich hier nicht vermerken.", "error");
    return web::redirect(target);
  }
  const std::string number = outside_number(request, "external_offer_number");
  db.transaction([&] {
    db.execute(
        "UPDATE orders SET external_offer_number = ?, "
        "offer_sent_at = COALESCE(NULLIF(offer_sent_at, ''), datetime('now')), updated_at = datetime('now') "
        "WHERE id = ?",
        {text_or_null(number), order_id});
    workflow::_log_status_event(db, order_id, "offer_external", std::nullopt, std::nullopt, number_metadata(number));
  });
  web::flash(number.empty() ? std::string("Angebot vermerkt.") : "Angebot " + number + " vermerkt.", "success");
  return web::redirect(target);
}

OutsideInvoiceOutcome save_outside_invoice(sql::Connection& db, const sql::Row& order, const OutsideInvoicePost& post) {
  const std::int64_t order_id = order["id"].as_int();
  OutsideInvoiceOutcome out;
  out.amount = order_editor::_order_amount(db, order);
  out.paid_date = post.paid_date.empty() ? _today() : post.paid_date;
  out.method = post.method.empty() ? std::string("other") : post.method;
  const bool has_payment = workflow::_order_has_payment(db, order_id);
  bool capture = !has_payment && post.box_ticked;
  if (capture) {
    if (!(out.amount > 0))
      out.errors.emplace_back("Der Auftrag hat noch keinen Preis – bitte zuerst den Preis eintragen.");
    // Only a real day: the year of the payment number and the receipt
    // folder are read from its first four characters.
    if (!support::is_iso_day(out.paid_date))
      out.errors.emplace_back("Bitte ein gültiges Zahlungsdatum angeben.");
    else if (auto message = invoices::booking_date_error(out.paid_date, _today(), "Das Zahlungsdatum"))
      out.errors.push_back(*message);
    if (!payment_methods::known(db, out.method)) out.method = "other";
  }
  if (!out.errors.empty()) return out;

  // The provider is asked before the write transaction.
  const std::string link = text_of(order, "stripe_payment_link_id");
  bool clear_link = false;
  if (capture && !link.empty()) clear_link = link_may_go(db, link);

  db.transaction([&] {
    // Checked again under the write lock: of two overlapping posts only the
    // first captures.
    if (capture && workflow::_order_has_payment(db, order_id)) capture = false;
    const std::optional<sql::Row> now = db.query_one(
        "SELECT external_invoice_number, external_invoice_at, customer_id FROM orders WHERE id = ?", {order_id});
    if (!now) throw std::runtime_error("Auftrag " + std::to_string(order_id) + " gibt es nicht mehr");

    const bool noted =
        post.number != text_of(*now, "external_invoice_number") || (!capture && !is_set(*now, "external_invoice_at"));
    if (noted)
      db.execute(
          "UPDATE orders SET external_invoice_number = ?, "
          "external_invoice_at = COALESCE(NULLIF(external_invoice_at, ''), datetime('now')), "
          "updated_at = datetime('now') WHERE id = ?",
          {text_or_null(post.number), order_id});
    if (capture) {
      const std::string payment_number = db::next_payment_number(db, std::string_view(out.paid_date).substr(0, 4));
      db.execute(
          "INSERT INTO payments (order_id, invoice_id, customer_id, payment_number, amount, "
          "payment_method_type, paid_at) VALUES (?, NULL, ?, ?, ?, ?, ?)",
          {order_id, (*now)["customer_id"], payment_number, out.amount, out.method, out.paid_date});
      support::json::Value metadata = support::json::Value::object();
      metadata["manual"] = true;
      workflow::_log_status_event(db, order_id, "payment_received", std::nullopt, std::nullopt, metadata);
    }
    if (noted)
      workflow::_log_status_event(db, order_id, "invoice_external", std::nullopt, std::nullopt,
                                  number_metadata(post.number));
    if (capture && clear_link)
      db.execute(
          "UPDATE orders SET stripe_payment_link_id = NULL, stripe_payment_link_url = NULL "
          "WHERE id = ? AND stripe_payment_link_id = ?",
          {order_id, link});
  });
  out.captured = capture;
  out.link_kept = capture && !link.empty() && !clear_link;
  return out;
}

web::Response external_invoice(web::Request& request) {
  sql::Connection& db = db::get_db();
  const std::int64_t order_id = request.view_arg_int("order_id");
  // References, not a structured binding: Clang 14 cannot capture a binding
  // in the booking's lambda below.
  const orders::OrderAndCustomer found = orders::_get_order_and_customer(db, order_id);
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
    const std::string method = orders::_preselected_method(db, *order, payment_methods::active_methods(db));
    return render_outside_invoice(db, *order, customer, target, state_value(number, true, _today(), method));
  }

  OutsideInvoicePost post;
  post.number = outside_number(request, "external_invoice_number");
  post.box_ticked = request.form.get("already_paid", "") == "on";
  post.paid_date = std::string(support::text::strip(request.form.get("paid_date", "")));
  post.method = request.form.get("payment_method", "");
  // The payment provider may be asked before the booking: the token is
  // taken before it, so a second post waits for this one's answer.
  OutsideInvoiceOutcome outcome;
  const auto reply = form_tokens::book_once(
      db, form_tokens::posted_token(request), order_page(order_id),
      [&] {
        outcome = save_outside_invoice(db, *order, post);
        if (!outcome.errors.empty()) return std::optional<form_tokens::Answer>();
        const std::string message =
            outcome.captured      ? "Zahlung über " + numbers::format_money_de(outcome.amount) + " € wurde erfasst."
            : post.number.empty() ? "Gespeichert."
                                  : "Rechnung wurde vermerkt.";
        return std::optional<form_tokens::Answer>({target, {{"success", message}}});
      },
      form_tokens::Lock::BeforeBooking);
  if (reply.repeated || outcome.errors.empty()) return form_tokens::give(reply.answer);
  for (const std::string& message : outcome.errors) web::flash(message, "error");
  return render_outside_invoice(db, *order, customer, target,
                                state_value(post.number, true, outcome.paid_date, outcome.method));
}

}  // namespace app::offers
