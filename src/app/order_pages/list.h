#pragma once
// The order list at /auftraege/: every order with its customer, status,
// title, suggested total and payment state, newest first, narrowed by four
// optional filters from the query string.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jinja/value.h"
#include "sql/row.h"
#include "web/form_data.h"
#include "web/response.h"

namespace sql {
class Connection;
}

namespace app::order_pages {

// The four filters, each the query parameter of the same name, used as
// typed: `status`, `customer` and `q` are none when missing or empty; `art`
// is "kunden" or "eigene" when it is exactly one of these, else none.
struct Filters {
  std::optional<std::string> status;
  std::optional<std::string> customer;
  std::optional<std::string> q;
  std::optional<std::string> art;
};
Filters filters_from(const web::MultiDict& args);

// The listed orders and what is worked out per order id.
struct OrderList {
  // The columns the list shows and decides by (id, order_number, status,
  // reference, own_order, created_at, shipping_cost, the payment and offer
  // columns) and customer_name.
  std::vector<sql::Row> orders;
  Filters filters;
  std::unordered_map<std::int64_t, std::string> payment_statuses;
  std::unordered_map<std::int64_t, double> total_suggestions;
  std::unordered_map<std::int64_t, std::string> order_titles;
};

// The list for `filters`: one query for the orders, one each for the
// payments, the invoices and the parts of all of them. The offer-expiry
// check runs first on each listed order whose offer is still asked for.
OrderList list_orders(sql::Connection& db, const Filters& filters);
// The same order by order, newest first, without holding the rows: `fn`
// gets each order's row (the columns of OrderList::orders), title,
// suggested total and payment state.
using ListedOrderFn =
    std::function<void(const sql::Row& order, std::string title, double total, std::string_view payment)>;
void each_listed_order(sql::Connection& db, const Filters& filters, const ListedOrderFn& fn);

// The template context of the list page for the query `args` (13 keys):
// `orders` (each with its `title`, suggested `total`, `payment` state and
// `url`), the status and payment vocabularies, the mappings by order id
// `payment_statuses`, `total_suggestions` and `order_titles`, and the
// `filters`.
jinja::Dict order_list_context(const web::MultiDict& args);

// A row as templates read it: columns by name, converted when read.
jinja::Value row_value(sql::Row row);
jinja::Value row_value(const std::optional<sql::Row>& row);
jinja::Value rows_value(std::vector<sql::Row> rows);

}  // namespace app::order_pages
