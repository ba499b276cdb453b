#pragma once
// The shop's own orders (made for itself) have no offer, no invoice and no
// shipping: they belong to the internal customer, move through three states
// with labels of their own, and the customer-flow endpoints are closed for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/orders/vocabulary.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::orders::own {

// The order-type value of the editor's type choice and its label.
inline constexpr std::string_view OWN_TYPE = "own";
inline constexpr std::string_view OWN_TYPE_LABEL = "Eigener Auftrag";
// Name of the internal customer that owns every own order.
inline constexpr std::string_view CUSTOMER_NAME = "Eigener Auftrag";

// The statuses of own orders with their labels, in order.
inline constexpr orders::PairList<3> STATUSES = {{
    {"angefragt", "Offen"},
    {"in_arbeit", "In Fertigung"},
    {"fertig", "Abgeschlossen"},
}};
inline constexpr orders::ValueSet<3> STATUS_VALUES = orders::detail::keys_of(STATUSES);
inline constexpr const orders::PairList<3>& STATUS_LABELS = STATUSES;

inline constexpr std::string_view BLOCKED_MESSAGE =
    "Bei eigenen Aufträgen gibt es kein Angebot, keine Rechnung und keinen Versand.";

// Whether the order's `own_order` is set; a row without that column, or no
// row, is not own.
bool is_own(const sql::Row& order);
bool is_own(const sql::Row* order);
bool is_own(const std::optional<sql::Row>& order);

// Whether the customer's `internal` is set; a row without it, or none, is not.
bool is_internal_customer(const sql::Row& customer);
bool is_internal_customer(const std::optional<sql::Row>& customer);

// The id of the internal customer (the lowest one when several exist),
// created on first use. Does not commit.
std::int64_t customer_id(sql::Connection& db);

// A copy of `base` with the own-order labels over angefragt, in_arbeit and fertig.
orders::LabelMap status_labels(orders::LabelMap base);
template <std::size_t N>
orders::LabelMap status_labels(const orders::PairList<N>& base) {
  return status_labels(orders::to_label_map(base));
}

// Whether `endpoint` is a customer flow that own orders do not have; the
// application-wide guard (routes/guards) refuses it for an own order with
// BLOCKED_MESSAGE.
bool is_customer_flow(std::string_view endpoint);

// The order a request names: the address's order_id, else the query field,
// else the form field (a missing, unreadable or 0 query value falls
// through); only a whole number above 0.
std::optional<std::int64_t> requested_order_id(const std::optional<std::string>& address,
                                               const std::optional<std::string>& query,
                                               const std::optional<std::string>& form);

// Whether the order `order_id` is one of the shop's own orders.
bool is_own_order(sql::Connection& db, std::int64_t order_id);

}  // namespace app::orders::own
