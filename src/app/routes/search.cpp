// Blueprint `search` under /suche: the global search over customers and orders.
#include "app/core/templating.h"
#include "app/order_pages/list.h"
#include "app/routes/blueprints.h"
#include "app/search.h"
#include "jinja/value.h"
#include "web/context.h"

namespace app::routes::search {

namespace {

web::Response index(web::Request& request) {
  app::search::SearchResults results = app::search::find(request.args.get("q", ""));
  // Rows read by column name when the page shows them: of the many columns
  // found the list shows a few.
  jinja::Value customers = app::order_pages::rows_value(std::move(results.customers));
  jinja::Value orders = app::order_pages::rows_value(std::move(results.orders));
  jinja::Dict titles;
  for (const auto& [id, title] : results.order_titles) titles.set(jinja::Value(id), jinja::Value(title));
  jinja::Dict context;
  context.set("query", jinja::Value(results.query));
  context.set("customers", std::move(customers));
  context.set("orders", std::move(orders));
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
