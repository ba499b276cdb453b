// Blueprint `dashboard` at the root: the start page `/` (`dashboard.index`).
#include "app/core/templating.h"
#include "app/dashboard/page.h"
#include "app/routes/blueprints.h"
#include "jinja/value.h"
#include "support/json.h"

namespace app::routes::dashboard {

namespace {

web::Response index(web::Request&) {
  // The start page is where the other pages send the user when the database
  // cannot be reached; it then answers without figures, beside the banner
  // that says so, instead of failing.
  if (!app::dashboard::database_reachable()) return render_page("dashboard.html");
  const support::json::Value context = app::dashboard::dashboard_context();
  jinja::Dict variables;
  for (const auto& [key, value] : context.items()) variables.set(key, jinja::Value(value));
  return render_page("dashboard.html", variables);
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint blueprint = [] {
    web::Blueprint b("dashboard", "");
    b.route("/", "index", index);
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::dashboard
