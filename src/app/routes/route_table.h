#pragma once
// A blueprint's rules kept as one table in registration order, for the
// blueprints that list their rules that way.

#include <set>
#include <string>
#include <vector>

#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"

namespace app::routes {

struct Route {
  const char* rule;
  std::set<std::string> methods;
  const char* endpoint;
  web::View view;
};

inline const std::set<std::string> GET = {"GET"};
inline const std::set<std::string> POST = {"POST"};
inline const std::set<std::string> GET_POST = {"GET", "POST"};

// Registers the rules of `table` on `blueprint` in order; every rule has its view.
void add_routes(web::Blueprint& blueprint, const std::vector<Route>& table);

}  // namespace app::routes
