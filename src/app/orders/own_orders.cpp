/*
 * Tells the shop's own orders apart from customer orders and supplies what differs for them. The
 * row checks all end in one column test that treats an absent column like an unset one, so rows
 * from narrow queries can be passed in. For a request, requested_order_id finds the order it
 * names, is_own_order reads that order's flag and is_customer_flow looks the endpoint up in a
 * fixed set.
 */
#include "app/orders/own_orders.h"

#include <set>
#include <string>

#include "app/db/connection.h"
#include "app/db/rows.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/numbers.h"

namespace app::orders::own {

namespace {

// The transparent comparator lets is_customer_flow search with a string_view without building a
// std::string.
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
  // 0 counts as no id, so in requested_order_id a query value of "0" still lets the form field
  // decide.
  if (!value || *value == 0) return std::nullopt;
  return value;
}

using db::truthy;

bool column_set(const sql::Row& row, std::string_view column) {
  // The index is looked up first because a row may come from a query that did not select this
  // column.
  const auto index = row.index_of(column);
  return index && truthy(row[*index]);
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
  // The new id is read inside the same block, before another insert on this connection can replace
  // the last rowid.
  db.transaction([&] {
    db.execute("INSERT INTO customers (name, internal) VALUES (?, 1)", {CUSTOMER_NAME});
    id = db.last_insert_rowid();
  });
  return id;
}

orders::LabelMap status_labels(orders::LabelMap base) {
  // A known status keeps its place in the map and only changes its text; an absent one is
  // appended. A base holding just "fertig" ends up as fertig, angefragt, in_arbeit.
  for (const auto& [status, label] : STATUS_LABELS) {
    bool found = false;
    for (auto& entry : base)
      if (entry.first == status) {
        entry.second = std::string(label);
        found = true;
      }
    if (!found) base.emplace_back(std::string(status), std::string(label));
  }
  return base;
}

bool is_customer_flow(std::string_view endpoint) {
  return BLOCKED_ENDPOINTS.count(endpoint) != 0;
}

std::optional<std::int64_t> requested_order_id(const std::optional<std::string>& address,
                                               const std::optional<std::string>& query,
                                               const std::optional<std::string>& form) {
  // An id in the address decides alone: if it is unusable the result is none, and query and form
  // are not consulted.
  if (address) return positive_id(address);
  if (const auto id = positive_id(query)) return id;
  return positive_id(form);
}

bool is_own_order(sql::Connection& db, std::int64_t order_id) {
  const auto row = db.query_one("SELECT own_order FROM orders WHERE id = ?", {order_id});
  // An unknown order gives no row and therefore counts as not own.
  return is_own(row);
}

}  // namespace app::orders::own
