#pragma once
// How the rest of the program reads an order: its parts, its one-line title,
// the amount to charge and whether its price is frozen. Many pages call
// these; they read only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sql/row.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::order_editor {

// The order's part rows (all columns) in sort order, then by id.
std::vector<sql::Row> order_items(sql::Connection& db, std::int64_t order_id);

// The title of an order from its part rows: parts that differ only in their
// wish are merged into one entry listing the wishes ("Vase (2× rot, blau)").
std::string order_title_of(const std::vector<sql::Row>& items);

// The titles of many orders by order id, with one query for the parts of
// all of them; an order without parts gets the title of no parts.
std::map<std::int64_t, std::string> order_titles(sql::Connection& db, const std::vector<std::int64_t>& order_ids);

// The sum of the parts' price suggestions (0 when none).
double total_price_suggestion(sql::Connection& db, std::int64_t order_id);

// What a part's price suggestion names as a price: for a print part of a
// customer order its stored self cost (`price_suggestion`) with the part's
// markup, or `default_markup` (the shop's) when it has none, worked out as
// the order form fills the piece price (the price of one piece to the cent,
// times the pieces); for an article position and an own order's part the
// stored suggestion as it is. None without a suggestion.
std::optional<double> suggested_price(const sql::Row& part, bool print_part, std::optional<double> default_markup);
// Whether the parts of `order` (a row with order_type and own_order) are
// print parts whose suggestion is a self cost that a markup prices.
bool priced_by_markup(const sql::Row& order);
// The sum of the parts' suggested prices (0 when none).
double total_suggested_price(sql::Connection& db, const sql::Row& order);

// The amount to charge: the final price when set, else the parts' prices
// (or, when no part has one, their suggestions) plus shipping.
double order_amount(sql::Connection& db, const sql::Row& order);
// The same for many orders (rows with id, final_price and shipping_cost) by
// order id, with at most two queries for the parts of all of them.
std::map<std::int64_t, double> order_amounts(sql::Connection& db, const std::vector<sql::Row>& orders);
// The same from part rows read already (with item_price and price_suggestion),
// without a query: for pages that read the parts for the titles as well.
double order_amount_of(const sql::Row& order, const std::vector<sql::Row>& parts);

// Whether the order's price may still change; refused with why not.
support::Outcome<> may_change_price(sql::Connection& db, const sql::Row& order);

// An order's prices reduced to figures that compare: the part prices rounded
// to cents and sorted, shipping and amount rounded to cents.
struct PriceParts {
  std::vector<double> item_prices;
  double shipping_cost = 0;
  double amount = 0;
  bool operator==(const PriceParts&) const = default;
};
PriceParts _price_parts(const std::vector<std::optional<double>>& item_prices, std::optional<double> shipping_cost,
                        std::optional<double> amount);

}  // namespace app::order_editor
