#include "app/search.h"

#include "app/db/connection.h"
#include "app/order_editor/amounts.h"
#include "sql/connection.h"
#include "support/text.h"

namespace app::search {

SearchResults find(sql::Connection& db, std::string_view query) {
  SearchResults results;
  results.query = std::string(support::text::strip(query));
  if (results.query.empty()) return results;
  // Bound as a parameter; wildcards typed by the user stay wildcards. Texts
  // are compared case-folded for every letter ("KÖLN" finds "Köln"); LIKE
  // alone would ignore the case of A to Z only.
  const std::string pattern = support::text::casefold("%" + results.query + "%");
  results.customers = db.query(
      "SELECT * FROM customers WHERE internal = 0 AND (casefold(name) LIKE ? OR casefold(email) LIKE ? "
      "OR casefold(phone) LIKE ? OR casefold(city) LIKE ? "
      "OR ('K-' || printf('%04d', customer_number)) LIKE ?) ORDER BY name COLLATE NOCASE",
      {pattern, pattern, pattern, pattern, pattern});
  // An order matches once however many of its parts match. The matching
  // parts are found in one pass over the parts, and the orders checked
  // against that set: a join with the parts would make the database sort
  // out duplicate wide rows, and a lookup per order reads the parts table
  // in random order.
  results.orders = db.query(
      "SELECT o.*, c.name AS customer_name FROM orders o JOIN customers c ON c.id = o.customer_id "
      "WHERE o.id IN (SELECT oi.order_id FROM order_items oi WHERE casefold(oi.description) LIKE ?) "
      "OR casefold(c.name) LIKE ? OR casefold(o.reference) LIKE ? OR ('A-' || printf('%04d', o.order_number)) LIKE ? "
      "ORDER BY o.created_at DESC",
      {pattern, pattern, pattern, pattern});
  std::vector<std::int64_t> ids;
  ids.reserve(results.orders.size());
  for (const sql::Row& order : results.orders) ids.push_back(order["id"].as_int());
  results.order_titles = order_editor::order_titles(db, ids);
  return results;
}

SearchResults find(std::string_view query) {
  if (support::text::strip(query).empty()) return SearchResults{};
  return find(db::get_db(), query);
}

}  // namespace app::search
