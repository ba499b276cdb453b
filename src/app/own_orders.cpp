/*
 * Keeps the shop's own orders and its internal customer apart from customer business. Flag columns
 * are read leniently: a row without the column counts as not flagged. The before-request hook
 * narrows in steps, from the endpoint to the order id to one database read, and returns none as
 * soon as a step does not apply. The internal customer is created on first need, and the label
 * helper works on its own copy of a label map.
 */
#include "app/own_orders.h"

#include <set>
#include <string>

#include "app/db/connection.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/context.h"
#include "web/request.h"
#include "web/session.h"

namespace app::own_orders {

namespace {

// Matched by exact endpoint name: a route that is not listed here runs for own orders too, so a
// renamed route needs its entry renamed as well.
const std::set<std::string, std::less<>> BLOCKED_ENDPOINTS = {
    "invoices.form_preview",
    "invoices.new",
    "orders.accept_offer",
    "orders.cancel_form",
    "orders.cancel_start",
    "orders.cancel_submit",
    "orders.create_offer",
    "orders.deliver_digital",
    "orders.external_invoice",
    "orders.fetch_refund_reference",
    "orders.late_payment_accept",
    "orders.late_payment_refund",
    "orders.mark_digital_delivered",
    "orders.mark_offer_sent",
    "orders.note_external_offer",
    "orders.offer_pdf",
    "orders.offer_preview",
    "orders.record_digital_consent",
    "orders.save_tracking",
    "orders.send_pickup_email",
    "orders.send_tracking_email",
    "orders.set_payment_choice",
    "orders.ship",
    "orders.stripe_refund_submit",
    "orders.update_delivery",
    "orders.update_refund_reference",
    "orders.upload_digital_file",
    "orders.withdrawal_finalize_form",
    "orders.withdrawal_finalize_submit",
    "orders.withdrawal_form",
    "orders.withdrawal_submit",
    "payments.cancel_link",
    "payments.check_link",
    "payments.create_invoice",
    "payments.create_link",
    "payments.invoice_preview",
    "payments.send_offer",
};

// A whole number above 0, or none.
std::optional<std::int64_t> positive_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto value = support::parse_int(*text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// The order of the request: the address's order_id, else the query field,
// else the form field (a missing, unreadable or 0 query value falls through).
std::optional<std::int64_t> order_id_of(const web::Request& request) {
  // An order_id in the address decides alone: if it is unreadable the result is none, and neither
  // the query nor the form is asked.
  if (const auto it = request.view_args.find("order_id"); it != request.view_args.end()) return positive_id(it->second);
  if (const auto id = positive_id(request.args.get("order_id"))) return id;
  return positive_id(request.form.get("order_id"));
}

// Folds the column types into one truth test: NULL, 0, empty text and an empty blob are unset,
// while the text "0" is set because only its length counts.
bool is_set(const sql::Value& value) {
  if (value.is_null()) return false;
  if (value.is_number()) return value.as_double() != 0;
  if (value.is_text()) return !value.as_text().empty();
  return !value.as_blob().empty();
}

// A query that did not select the column gives false here instead of failing on the lookup.
bool column_set(const sql::Row& row, std::string_view column) {
  const auto index = row.index_of(column);
  return index && is_set(row[*index]);
}

}  // namespace

bool is_own(const sql::Row& order) {
  return column_set(order, "own_order");
}
bool is_own(const sql::Row* order) {
  return order && is_own(*order);
}
bool is_own(const std::optional<sql::Row>& order) {
  return order && is_own(*order);
}

bool is_internal_customer(const sql::Row& customer) {
  return column_set(customer, "internal");
}
bool is_internal_customer(const std::optional<sql::Row>& customer) {
  return customer && is_internal_customer(*customer);
}

std::int64_t customer_id(sql::Connection& db) {
  if (const auto row = db.query_one("SELECT id FROM customers WHERE internal = 1 ORDER BY id LIMIT 1"))
    return (*row)["id"].as_int();
  std::int64_t id = 0;
  db.transaction([&] {
    db.execute("INSERT INTO customers (name, internal) VALUES (?, 1)", {CUSTOMER_NAME});
    // Read right after the insert and inside the transaction, before another insert on this
    // connection can replace the id.
    id = db.last_insert_rowid();
  });
  return id;
}

orders::LabelMap status_labels(orders::LabelMap base) {
  for (const auto& [status, label] : STATUS_LABELS) {
    bool found = false;
    for (auto& entry : base)
      if (entry.first == status) {
        entry.second = std::string(label);
        found = true;
      }
    // A known status keeps its place in the map; a missing one goes to the end.
    if (!found) base.emplace_back(std::string(status), std::string(label));
  }
  return base;
}

std::optional<web::Response> block_customer_flows() {
  const web::Request& request = web::request();
  if (!request.endpoint || !BLOCKED_ENDPOINTS.count(*request.endpoint)) return std::nullopt;
  const auto order_id = order_id_of(request);
  if (!order_id) return std::nullopt;
  const auto row = db::get_db().query_one("SELECT own_order FROM orders WHERE id = ?", {*order_id});
  // An order that does not exist gives an empty row and passes, so the endpoint itself answers for
  // the unknown id.
  if (!is_own(row)) return std::nullopt;
  web::flash(std::string(BLOCKED_MESSAGE), "error");
  return web::redirect(web::url_for("orders.show", {{"order_id", *order_id}}));
}

}  // namespace app::own_orders
