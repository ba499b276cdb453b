/*
 * Derives the payment state and the display labels of an order from its row. Both status overloads
 * of PaymentColumns turn stored column positions into references and hand them to
 * payment_status_of, where the first matching rule decides; they differ in whether the payment and
 * invoice values come from the row or from separate facts. The references point into the row and
 * the facts, so both must outlive the call. Labels are built in layers: the base map, then the
 * order's own "versendet" text, then the own-order labels.
 */
#include "app/orders/payment_state.h"

#include "app/db/connection.h"
#include "app/db/rows.h"
#include "app/orders/own_orders.h"
#include "app/payment_info.h"
#include "sql/connection.h"
#include "sql/row.h"

namespace app::orders {

namespace {

// Refunds count as complete within half a cent.
constexpr double MONEY_TOLERANCE = 0.005;

using db::truthy;

const sql::Value& null_value() {
  // One static null stands in for each absent column, so at() can return a reference that stays
  // valid after the call.
  static const sql::Value value;
  return value;
}

const sql::Value& at(const sql::Row& row, const std::optional<std::size_t>& index) {
  return index ? row[*index] : null_value();
}

// The columns of one order row that its payment state reads. The three
// every row must carry are read when the state comes to them: a missing one
// throws std::out_of_range then, as reading it from the row by name does.
struct OrderColumns {
  // Kept beside the resolved values so that required() can still read a column by name.
  const sql::Row& row;
  const sql::Value& own_order;
  // Pointers, because null here means the row lacks the column, which must stay distinct from a
  // column holding SQL NULL.
  const sql::Value *stripe_paid_at, *stripe_payment_link_url, *external_invoice_at;
  const sql::Value &offer_accepted_at, &offer_sent_at, &offer_payment_choice;

  const sql::Value& required(const sql::Value* value, std::string_view name) const {
    // The lookup by name happens only for a missing column and is what raises the exception. An
    // own order returns before reaching it and so never needs these columns.
    return value ? *value : row[name];
  }
};
// What its payments and its invoice say, by reference.
struct FactValues {
  const sql::Value &has_payment, &paid_sum, &refunded_sum, &stripe_refund_pending, &invoice_id, &invoice_status;
};

std::string_view payment_status_of(const OrderColumns& row, const FactValues& facts,
                                   const std::function<bool(std::optional<std::string_view>)>& is_pickup) {
  if (truthy(row.own_order)) return "keine";
  // Refunds come before the paid checks, since a refunded order usually still carries its paid
  // stamp and would otherwise show "bezahlt".
  if (const auto refund = refund_state(facts.paid_sum, facts.refunded_sum, facts.stripe_refund_pending)) return *refund;
  if (truthy(row.required(row.stripe_paid_at, "stripe_paid_at"))) return "bezahlt";
  if (truthy(facts.invoice_id)) {
    // Once an invoice exists its status settles the matter: an order with a recorded payment but
    // an invoice not yet "bezahlt" shows "wartend".
    const sql::Value& status = facts.invoice_status;
    return status.is_text() && status.as_text() == "bezahlt" ? "bezahlt" : "wartend";
  }
  if (truthy(facts.has_payment)) return "bezahlt";
  if (truthy(row.required(row.stripe_payment_link_url, "stripe_payment_link_url")) ||
      truthy(row.required(row.external_invoice_at, "external_invoice_at")) || truthy(row.offer_accepted_at))
    return "wartend";
  if (truthy(row.offer_sent_at)) {
    const sql::Value& choice = row.offer_payment_choice;
    std::optional<std::string_view> key;
    if (choice.is_text()) key = choice.as_text();
    // A sent offer waits for money unless it is paid on pickup, which falls through to "keine". A
    // choice that is not text is asked about as no key.
    if (!is_pickup(key)) return "wartend";
  }
  return "keine";
}

std::function<bool(std::optional<std::string_view>)> pickup_on(sql::Connection* db) {
  // The request's connection is fetched only when the returned function is called, so states
  // decided earlier never need one.
  return [db](std::optional<std::string_view> key) { return payment_info::is_pickup(db ? *db : db::get_db(), key); };
}

}  // namespace

namespace detail {
std::vector<Pair> _order_types(sql::Connection&, std::optional<std::string_view>) {
  return {ORDER_TYPES.begin(), ORDER_TYPES.end()};
}
}  // namespace detail

std::string shipped_label(const sql::Row& order) {
  const sql::Value& type = order["order_type"];
  if (type.is_text() && type.as_text() == "digital") return std::string(*lookup(ALL_STATUS_LABELS, "versendet"));
  const sql::Value& method = order["shipping_method"];
  // Null and empty text both mean no shipping method.
  const bool shipping = !method.is_null() && !(method.is_text() && method.as_text().empty());
  return shipping ? "Versendet" : "Abholbereit";
}

LabelMap status_labels_for(const sql::Row& order, std::optional<LabelMap> base) {
  // An empty base is treated like none, so the result is never built from an empty map.
  LabelMap labels = base && !base->empty() ? std::move(*base) : to_label_map(ALL_STATUS_LABELS);
  const std::string shipped = shipped_label(order);
  bool found = false;
  for (auto& entry : labels)
    if (entry.first == "versendet") {
      entry.second = shipped;
      found = true;
    }
  if (!found) labels.emplace_back("versendet", shipped);
  // Applied last so the own-order texts win over the base; "versendet" is not among them and keeps
  // the label set above.
  if (app::orders::own::is_own(order)) return app::orders::own::status_labels(std::move(labels));
  return labels;
}

std::string status_label(const sql::Row& order) {
  const std::string status = db::text_only(order["status"]);
  for (const auto& [key, label] : status_labels_for(order))
    if (key == status) return label;
  return status;
}

std::optional<std::string_view> refund_state(const sql::Value& paid_sum, const sql::Value& refunded_sum,
                                             const sql::Value& stripe_refund_pending) {
  // No refund, or a sum of 0 or less, leaves the decision to the later rules of payment_status_of.
  if (refunded_sum.is_null() || !refunded_sum.is_number() || refunded_sum.as_double() <= 0) return std::nullopt;
  if (truthy(stripe_refund_pending)) return std::nullopt;
  // Without a numeric paid sum the reference is 0, so any positive refund counts as complete.
  const double reference = paid_sum.is_number() ? paid_sum.as_double() : 0.0;
  // With 20.00 paid the limit is 19.995: a refund of 19.996 gives "erstattet", one of 19.99
  // "teilerstattet".
  if (refunded_sum.as_double() >= reference - MONEY_TOLERANCE) return "erstattet";
  return "teilerstattet";
}

namespace detail {
std::string_view _payment_status(const sql::Row& row, sql::Connection* db) {
  return PaymentColumns(row).status(row, db);
}
}  // namespace detail

// Positions are valid only for rows with the same column layout as this one; a row of another
// query would be read at the wrong places.
PaymentColumns::PaymentColumns(const sql::Row& row)
    : own_order_(row.index_of("own_order")),
      stripe_paid_at_(row.index_of("stripe_paid_at")),
      stripe_payment_link_url_(row.index_of("stripe_payment_link_url")),
      external_invoice_at_(row.index_of("external_invoice_at")),
      offer_accepted_at_(row.index_of("offer_accepted_at")),
      offer_sent_at_(row.index_of("offer_sent_at")),
      offer_payment_choice_(row.index_of("offer_payment_choice")),
      has_payment_(row.index_of("has_payment")),
      paid_sum_(row.index_of("paid_sum")),
      refunded_sum_(row.index_of("refunded_sum")),
      stripe_refund_pending_(row.index_of("stripe_refund_pending")),
      invoice_id_(row.index_of("invoice_id")),
      invoice_status_(row.index_of("invoice_status")) {}

std::string_view PaymentColumns::status(const sql::Row& row, sql::Connection* db) const {
  // Yields null for an absent column instead of the shared null value, which lets required() throw
  // when the rule is reached.
  const auto maybe = [&row](const std::optional<std::size_t>& index) { return index ? &row[*index] : nullptr; };
  return payment_status_of(
      {row, at(row, own_order_), maybe(stripe_paid_at_), maybe(stripe_payment_link_url_), maybe(external_invoice_at_),
       at(row, offer_accepted_at_), at(row, offer_sent_at_), at(row, offer_payment_choice_)},
      {at(row, has_payment_), at(row, paid_sum_), at(row, refunded_sum_), at(row, stripe_refund_pending_),
       at(row, invoice_id_), at(row, invoice_status_)},
      pickup_on(db));
}

std::string_view PaymentColumns::status(const sql::Row& row, const PaymentFacts& facts,
                                        const std::function<bool(std::optional<std::string_view>)>& is_pickup) const {
  // A column the rows lack is read by name when the state comes to it, and
  // throws then, as in _payment_status.
  const auto maybe = [&row](const std::optional<std::size_t>& index) { return index ? &row[*index] : nullptr; };
  // Payment and invoice values come from the facts even if the row has columns of those names.
  return payment_status_of(
      {row, at(row, own_order_), maybe(stripe_paid_at_), maybe(stripe_payment_link_url_), maybe(external_invoice_at_),
       at(row, offer_accepted_at_), at(row, offer_sent_at_), at(row, offer_payment_choice_)},
      {facts.has_payment, facts.paid_sum, facts.refunded_sum, facts.stripe_refund_pending, facts.invoice_id,
       facts.invoice_status},
      is_pickup);
}

std::string preselected_method(sql::Connection& db, const sql::Row& order,
                               const std::vector<payment_methods::Method>& methods) {
  if (methods.empty()) return "other";
  const std::string choice = payment_info::order_choice(db, payment_info::OrderFacts::of(order), false);
  // The choice is used only if the offered list contains it, so the form never preselects a method
  // it does not show.
  for (const payment_methods::Method& m : methods)
    if (m.key == choice) return m.key;
  return methods.front().key;
}

}  // namespace app::orders
