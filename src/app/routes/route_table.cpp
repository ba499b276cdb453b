#include "app/routes/route_table.h"

#include "app/core/nav.h"

namespace app::routes {

void add_routes(web::Blueprint& blueprint, const std::vector<Route>& table,
                web::Response (*not_built)(web::Request&)) {
  for (const Route& route : table) {
    if (!route.view) continue;
    blueprint.route(route.rule, route.endpoint, route.view, route.methods);
    if (!not_built) continue;
    const auto* target = route.view.target<web::Response (*)(web::Request&)>();
    if (target && *target == not_built) app::nav::mark_not_built(blueprint.name() + "." + route.endpoint);
  }
}

}  // namespace app::routes
