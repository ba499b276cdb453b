#include "app/search.h"

#include <algorithm>

#include "app/db/connection.h"
#include "app/order_editor/amounts.h"
#include "sql/connection.h"
#include "support/numbers.h"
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

SearchResults find(sql::Connection& db, std::string_view query, const BeforeReading& before_reading) {
  SearchResults results;
  results.query = std::string(support::text::strip(query));
  if (results.query.empty()) return results;
  // Bound as a parameter; wildcards typed by the user stay wildcards. Texts
  // are compared case-folded for every letter ("KÖLN" finds "Köln"); LIKE
  // alone would ignore the case of A to Z only. folded_like(x, p) is
  // casefold(x) LIKE p without the folded copy of every text.
  const std::string pattern = support::text::casefold("%" + results.query + "%");
  const sql::Params params = sql::Params::named({{"pattern", pattern}});
  // First the ids of the hits in their order, then, once their number is
  // told, the columns the list shows: a term in every record finds whole
  // tables.
  const std::vector<sql::Row> customer_ids = db.query(
      std::string("SELECT id FROM customers WHERE internal = 0 AND (folded_like(name, :pattern) "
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
  const std::vector<sql::Row> order_ids = db.query(
      std::string("SELECT o.id FROM orders o JOIN customers c ON c.id = o.customer_id "
                  "WHERE o.id IN (SELECT oi.order_id FROM order_items oi WHERE folded_like(oi.description, :pattern)) "
                  "OR o.customer_id IN (SELECT m.id FROM customers m WHERE folded_like(m.name, :pattern)) "
                  "OR folded_like(o.reference, :pattern)") +
          (may_match_display_number(pattern, 'a') ? " OR ('A-' || printf('%04d', o.order_number)) LIKE :pattern" : "") +
          " ORDER BY o.created_at DESC",
      params);
  if (before_reading) before_reading(customer_ids.size() + order_ids.size());
  const auto id_list = [](const std::vector<sql::Row>& rows, std::vector<std::int64_t>* ids) {
    std::string list = "[";
    for (const sql::Row& row : rows) {
      const std::int64_t id = row[0].as_int();
      if (ids) ids->push_back(id);
      if (list.size() > 1) list += ',';
      list += support::int_str(id);
    }
    return list + "]";
  };
  // In the order the ids were found.
  if (!customer_ids.empty())
    results.customers = db.query(
        "SELECT c.id, c.customer_number, c.name, c.city, c.email, c.phone FROM json_each(?) j "
        "JOIN customers c ON c.id = j.value ORDER BY j.key",
        {id_list(customer_ids, nullptr)});
  if (!order_ids.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(order_ids.size());
    results.orders = db.query(
        "SELECT o.id, o.order_number, o.reference, o.created_at, c.name AS customer_name FROM json_each(?) j "
        "JOIN orders o ON o.id = j.value JOIN customers c ON c.id = o.customer_id ORDER BY j.key",
        {id_list(order_ids, &ids)});
    results.order_titles = order_editor::order_titles(db, ids);
  }
  return results;
}

SearchResults find(std::string_view query, const BeforeReading& before_reading) {
  if (support::text::strip(query).empty()) return SearchResults{};
  return find(db::get_db(), query, before_reading);
}

}  // namespace app::search
