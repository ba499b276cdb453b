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

std::optional<std::string> _safe_target(std::optional<std::string_view> value) {
  if (!value || value->empty() || value->front() != '/' || value->starts_with("//")) return std::nullopt;
  // Browsers read a backslash as "/" and drop tabs and line breaks, so a
  // slash followed by a backslash or a tab and a slash would lead to another
  // site just like "//evil.tld".
  for (const char c : *value) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  return std::string(*value);
}

namespace {

web::Response terms_page(web::Request& request) {
  const std::optional<std::string> back = _safe_target(request.args.get("back"));
  jinja::Dict context;
  context.set("terms_html", terms::render_html());
  context.set("back_url", back ? jinja::Value(*back) : jinja::Value::none());
  context.set("bare_layout", jinja::Value(back && back->starts_with("/einrichtung")));
  return render_page("legal/terms.html", context);
}

web::Response accept(web::Request& request) {
  const std::string target = _safe_target(request.form.get("next")).value_or(web::url_for("dashboard.index"));
  if (request.form.get("terms_accept") != std::optional<std::string>("1")) {
    web::flash("Bitte zuerst das Häkchen bei den Nutzungs- und Lizenzbedingungen setzen.", "error");
    return web::redirect(target);
  }
  sql::Connection& db = db::get_db();
  terms::accept(db);
  db.commit();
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
