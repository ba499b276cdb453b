#pragma once
// The shop's own orders (made for itself) have no offer, no invoice and no
// shipping: they belong to the internal customer, move through three states
// with labels of their own, and the customer-flow endpoints are closed for them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/orders/vocabulary.h"
#include "web/response.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::own_orders {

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

// Application-wide before-request hook: for a customer-flow endpoint of an
// own order, flashes BLOCKED_MESSAGE and redirects to the order page.
std::optional<web::Response> block_customer_flows();

}  // namespace app::own_orders
