// Blueprint `search` under /suche: the global search over customers and orders.
#include "app/core/templating.h"
#include "app/routes/blueprints.h"
#include "app/search.h"
#include "jinja/value.h"
#include "web/context.h"

namespace app::routes::search {

namespace {

web::Response index(web::Request& request) {
  const app::search::SearchResults results = app::search::find(request.args.get("q", ""));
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
