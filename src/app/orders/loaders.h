#pragma once
// Loading an order together with its customer (and one of its parts): the
// loader of the order page, the file routes and most order actions. An
// unknown order is reported only through empty results; each caller answers
// with its own message. Nothing is written.

#include <cstdint>
#include <optional>

#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::orders {

struct OrderAndCustomer {
  std::optional<sql::Row> order;
  std::optional<sql::Row> customer;  // none also when the customer row is gone
};

struct OrderCustomerItem {
  std::optional<sql::Row> order;
  std::optional<sql::Row> customer;
  std::optional<sql::Row> item;
};

// The order row (all columns) and its customer row; both none for an
// unknown order.
OrderAndCustomer get_order_and_customer(sql::Connection& db, std::int64_t order_id);

// Order, customer and the order_items row `item_id` of that order; all three
// none when the order does not exist or the part is not one of its parts.
OrderCustomerItem get_order_customer_item(sql::Connection& db, std::int64_t order_id, std::int64_t item_id);

}  // namespace app::orders
