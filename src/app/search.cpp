#include "app/search.h"

#include <algorithm>

#include "app/db/connection.h"
#include "app/order_editor/amounts.h"
#include "sql/connection.h"
#include "support/text.h"

namespace app::search {

namespace {

// Whether a folded LIKE pattern can match a display number ("K-0012",
// "A-0042", "A--012" for a negative one): every character that is no
// wildcard must be one such a number is made of, its letter in either case
// as LIKE compares A to Z. A pattern with any other character matches no
// number, and the database need not write the numbers of the whole table.
bool may_match_display_number(std::string_view pattern, char letter) {
  const auto fits = [letter](char c) {
    return c == '%' || c == '_' || c == '-' || (c >= '0' && c <= '9') || c == letter || c == letter - 'a' + 'A';
  };
  return std::all_of(pattern.begin(), pattern.end(), fits);
}

}  // namespace

SearchResults find(sql::Connection& db, std::string_view query) {
  SearchResults results;
  results.query = std::string(support::text::strip(query));
  if (results.query.empty()) return results;
  // Bound as a parameter; wildcards typed by the user stay wildcards. Texts
  // are compared case-folded for every letter ("KÖLN" finds "Köln"); LIKE
  // alone would ignore the case of A to Z only. folded_like(x, p) is
  // casefold(x) LIKE p without the folded copy of every text.
  const std::string pattern = support::text::casefold("%" + results.query + "%");
  const sql::Params params = sql::Params::named({{"pattern", pattern}});
  results.customers = db.query(
      std::string("SELECT * FROM customers WHERE internal = 0 AND (folded_like(name, :pattern) "
                  "OR folded_like(email, :pattern) OR folded_like(phone, :pattern) OR folded_like(city, :pattern)") +
          (may_match_display_number(pattern, 'k') ? " OR ('K-' || printf('%04d', customer_number)) LIKE :pattern"
                                                  : "") +
          ") ORDER BY name COLLATE NOCASE",
      params);
  // An order matches once however many of its parts match. The matching
  // parts are found in one pass over the parts and the matching customers in
  // one pass over the customers, and the orders checked against these sets:
  // a join with the parts would make the database sort out duplicate wide
  // rows, a lookup per order reads the parts table in random order, and the
  // name of the joined customer would be folded once per order.
  results.orders = db.query(
      std::string("SELECT o.*, c.name AS customer_name FROM orders o JOIN customers c ON c.id = o.customer_id "
                  "WHERE o.id IN (SELECT oi.order_id FROM order_items oi WHERE folded_like(oi.description, :pattern)) "
                  "OR o.customer_id IN (SELECT m.id FROM customers m WHERE folded_like(m.name, :pattern)) "
                  "OR folded_like(o.reference, :pattern)") +
          (may_match_display_number(pattern, 'a') ? " OR ('A-' || printf('%04d', o.order_number)) LIKE :pattern" : "") +
          " ORDER BY o.created_at DESC",
      params);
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
