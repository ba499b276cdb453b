// Blueprint `search` under /suche: the global search over customers and orders.
#include "app/routes/search.h"

#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/order_editor/amounts.h"
#include "app/routes/blueprints.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/text.h"
#include "web/context.h"

namespace app::routes::search {

SearchResults _search(sql::Connection& db, std::string_view query) {
  SearchResults results;
  results.query = std::string(support::text::strip(query));
  if (results.query.empty()) return results;
  // Bound as a parameter; wildcards typed by the user stay wildcards.
  const std::string pattern = "%" + results.query + "%";
  results.customers = db.query(
      "SELECT * FROM customers WHERE internal = 0 AND (name LIKE ? OR email LIKE ? OR phone LIKE ? OR city LIKE ? "
      "OR ('K-' || printf('%04d', customer_number)) LIKE ?) ORDER BY name COLLATE NOCASE",
      {pattern, pattern, pattern, pattern, pattern});
  results.orders = db.query(
      "SELECT DISTINCT o.*, c.name AS customer_name FROM orders o JOIN customers c ON c.id = o.customer_id "
      "LEFT JOIN order_items oi ON oi.order_id = o.id WHERE oi.description LIKE ? OR c.name LIKE ? "
      "OR o.reference LIKE ? OR ('A-' || printf('%04d', o.order_number)) LIKE ? ORDER BY o.created_at DESC",
      {pattern, pattern, pattern, pattern});
  for (const sql::Row& order : results.orders) {
    const std::int64_t id = order["id"].as_int();
    results.order_titles[id] = order_editor::_order_title(order_editor::_order_items(db, id));
  }
  return results;
}

namespace {

web::Response index(web::Request& request) {
  const std::string query = request.args.get("q", "");
  const SearchResults results = support::text::strip(query).empty() ? SearchResults{} : _search(db::get_db(), query);
  jinja::List customers;
  for (const sql::Row& row : results.customers) customers.push_back(template_row(row));
  jinja::List orders;
  for (const sql::Row& row : results.orders) orders.push_back(template_row(row));
  jinja::Dict titles;
  for (const auto& [id, title] : results.order_titles) titles.set(jinja::Value(id), jinja::Value(title));
  jinja::Dict context;
  context.set("query", jinja::Value(results.query));
  context.set("customers", jinja::Value(std::move(customers)));
  context.set("orders", jinja::Value(std::move(orders)));
  context.set("order_titles", jinja::Value(std::move(titles)));
  return render_page("search/results.html", context);
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint blueprint = [] {
    web::Blueprint b("search", "/suche");
    b.route("/", "index", index);
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::search
