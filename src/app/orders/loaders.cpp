/*
 * Reads an order, then its customer through the order's customer_id. The part lookup builds on
 * that pair, so a missing order ends it before order_items is queried.
 */
#include "app/orders/loaders.h"

#include "sql/connection.h"

namespace app::orders {

OrderAndCustomer get_order_and_customer(sql::Connection& db, std::int64_t order_id) {
  OrderAndCustomer result;
  result.order = db.query_one("SELECT * FROM orders WHERE id = ?", {order_id});
  if (!result.order) return result;
  result.customer = db.query_one("SELECT * FROM customers WHERE id = ?", {(*result.order)["customer_id"]});
  return result;
}

OrderCustomerItem get_order_customer_item(sql::Connection& db, std::int64_t order_id, std::int64_t item_id) {
  auto [order, customer] = get_order_and_customer(db, order_id);
  if (!order) return {};
  // Matching order_id as well keeps a part of another order from being returned under this one.
  auto item = db.query_one("SELECT * FROM order_items WHERE id = ? AND order_id = ?", {item_id, order_id});
  if (!item) return {};
  return {std::move(order), std::move(customer), std::move(item)};
}

}  // namespace app::orders
