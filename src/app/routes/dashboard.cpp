// Blueprint `dashboard` at the root: the start page `/` (`dashboard.index`).
#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/dashboard/page.h"
#include "app/db/connection.h"
#include "app/routes/blueprints.h"
#include "jinja/value.h"
#include "support/json.h"

namespace app::routes::dashboard {

namespace {

web::Response index(web::Request& request) {
  // The start page is where the other pages send the user when the database
  // cannot be reached; it then answers without figures, beside the banner
  // that says so, instead of failing.
  if (!app::dashboard::database_reachable()) return render_page("dashboard.html");
  return render_page("dashboard.html",
                     app::dashboard::dashboard_variables(db::get_db(), request.args.get("year"), nav::here()));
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
