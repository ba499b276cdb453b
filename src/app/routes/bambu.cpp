// Blueprint `bambu` under /drucker: the printers page and its JSON status
// poll, both built from the printer views.
#include "app/core/templating.h"
#include "app/printers/views.h"
#include "app/routes/blueprints.h"
#include "jinja/value.h"
#include "web/app.h"

namespace app::routes::bambu {

namespace {

using app::printers::views::printers_context;
using app::printers::views::PrintersContext;

web::Response index(web::Request&) {
  const PrintersContext context = printers_context();
  jinja::Dict values;
  values.set("configured", jinja::Value(context.configured));
  values.set("printers", jinja::Value(context.to_json()["printers"]));
  return render_page("bambu/index.html", values);
}

web::Response status(web::Request&) {
  return web::jsonify(nlohmann::json(printers_context().to_json()));
}

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("bambu", "/drucker");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/status", "status", status);
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::bambu
