// Blueprint `search` under /suche: the global search over customers and orders.
#include "app/core/templating.h"
#include "app/order_pages/list.h"
#include "app/routes/blueprints.h"
#include "app/search.h"
#include "jinja/value.h"
#include "web/app.h"
#include "web/context.h"

namespace app::routes::search {

namespace {

// What the page holds whatever it finds, and per hit (its row, its title,
// their template values and text until the page has left), measured with a
// term in every record of a busy shop (12,000 hits) with room to spare: a
// term found everywhere lists whole tables. The page is admitted by what
// an everyday search holds, and holds more once it knows it finds more.
constexpr std::uint64_t BASE_BYTES = 4 << 20;
constexpr std::uint64_t BYTES_PER_HIT = 2048;

web::Response index(web::Request& request) {
  app::search::SearchResults results = app::search::find(
      request.args.get("q", ""), [](std::size_t hits) { web::hold_memory(BASE_BYTES + hits * BYTES_PER_HIT); });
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
