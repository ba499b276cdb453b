// Blueprint `dashboard` at the root: the start page `/` (`dashboard.index`).
#include "app/routes/blueprints.h"

#include "app/core/templating.h"

namespace app::routes::dashboard {

web::Blueprint& bp() {
  static web::Blueprint blueprint = [] {
    web::Blueprint b("dashboard", "");
    b.route("/", "index", [](web::Request&) { return render_page("dashboard.html"); });
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::dashboard
