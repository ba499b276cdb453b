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

// The terms, with their acceptance form while the current version is not
// accepted: it leads on to the page the terms were opened from.
web::Response terms_page(web::Request& request) {
  const std::optional<std::string> back = terms::safe_target(request.args.get("back"));
  jinja::Dict context;
  context.set("terms_html", terms::render_html());
  context.set("terms", terms::context(db::get_db()));
  context.set("back_url", back ? jinja::Value(*back) : jinja::Value::none());
  context.set("bare_layout", jinja::Value(back && back->starts_with("/einrichtung")));
  context.set("self_url",
              jinja::Value(request.path + (request.query_string.empty() ? "" : "?" + request.query_string)));
  return render_page("legal/terms.html", context);
}

// Accepted, the form leads on to `next`; refused, it leads back to the page
// it was sent from (`back`), so the refusal is shown beside the tick it asks
// for and not on a step that the acceptance should have opened.
web::Response accept(web::Request& request) {
  if (const auto outcome = terms::record_ticked_acceptance(db::get_db(), request.form.get("terms_accept")); !outcome) {
    web::flash(outcome.error(), "error");
    return web::redirect(terms::safe_target(request.form.get("back")).value_or(web::url_for("legal.terms_page")));
  }
  return web::redirect(terms::safe_target(request.form.get("next")).value_or(web::url_for("dashboard.index")));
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
