#include "app/routes/route_table.h"

namespace app::routes {

void add_routes(web::Blueprint& blueprint, const std::vector<Route>& table) {
  for (const Route& route : table) {
    if (!route.view) continue;
    blueprint.route(route.rule, route.endpoint, route.view, route.methods);
  }
}

}  // namespace app::routes
