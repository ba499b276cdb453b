// Blueprint `legal` under /rechtliches: the terms of use of the program and
// the form that records their acceptance. The first-run guard lets both
// through, so they work while setup is still needed.
#include "app/routes/legal.h"

#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/routes/blueprints.h"
#include "app/terms.h"
#include "web/app.h"
#include "web/session.h"

namespace app::routes::legal {

namespace {

web::Response terms_page(web::Request& request) {
  const std::optional<std::string> back = terms::safe_target(request.args.get("back"));
  jinja::Dict context;
  context.set("terms_html", terms::render_html());
  context.set("back_url", back ? jinja::Value(*back) : jinja::Value::none());
  context.set("bare_layout", jinja::Value(back && back->starts_with("/einrichtung")));
  return render_page("legal/terms.html", context);
}

web::Response accept(web::Request& request) {
  const std::string target = terms::safe_target(request.form.get("next")).value_or(web::url_for("dashboard.index"));
  if (const auto outcome = terms::record_ticked_acceptance(db::get_db(), request.form.get("terms_accept")); !outcome)
    web::flash(outcome.error(), "error");
  return web::redirect(target);
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint blueprint("legal", "/rechtliches");
  static const bool built = [] {
    blueprint.route("/nutzungsbedingungen", "terms_page", terms_page);
    blueprint.route("/zustimmen", "accept", accept, {"POST"});
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::legal
