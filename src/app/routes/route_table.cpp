/*
 * Registers a route table on a blueprint, entry by entry, and throws a logic_error at an entry
 * without a view.
 */
#include "app/routes/route_table.h"

#include <stdexcept>
#include <string>

namespace app::routes {

void add_routes(web::Blueprint& blueprint, const std::vector<Route>& table) {
  for (const Route& route : table) {
    if (!route.view) throw std::logic_error(std::string("route without a view: ") + route.endpoint);
    blueprint.route(route.rule, route.endpoint, route.view, route.methods);
  }
}

}  // namespace app::routes
