// Blueprint `dev_playground` under /dev: previews of the program's page
// templates with made-up printers and sample data, for a development run only
// (the application factory leaves the blueprint out of the delivered program).
// What the previews show is in app/dev_playground.

#include <vector>

#include "app/core/nav.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/dev_playground.h"
#include "app/articles/pages.h"
#include "app/printers/views.h"
#include "app/routes/blueprints.h"
#include "app/dashboard/page.h"
#include "jinja/value.h"
#include "web/app.h"
#include "web/context.h"
#include "web/request.h"

namespace app::routes::dev_playground {

namespace preview = app::dev_playground;
using Json = support::json::Value;

namespace {

// Lifts the top-level keys of `values` into template variables; a nested object or list stays
// whole inside a single jinja::Value. `values` has to be a JSON object, since its entries are read
// as key and value pairs.
jinja::Dict dict_of(const Json& values) {
  jinja::Dict dict;
  for (const auto& [key, value] : values.items()) dict.set(key, jinja::Value(value));
  return dict;
}

// The printers page's own records of the configured printers, on the
// request's connection.
std::vector<Json> configured_printers() {
  std::vector<Json> shown;
  // `view` is a const reference, so push_back copies each `shown` record, and the returned list
  // does not depend on the views afterwards.
  for (const app::printers::views::PrinterView& view : app::printers::views::printers_context().printers)
    shown.push_back(view.shown);
  return shown;
}

web::Response animationen(web::Request&) {
  return render_page("dev_playground/animationen.html");
}

// `configured_printers` is handed over as a function, not as its result: this handler reads no
// printers itself, and the preview builder decides whether to call it. `anzahl` goes on unparsed.
web::Response mehrere_drucker(web::Request& request) {
  return render_page("bambu/index.html",
                     dict_of(preview::printers_page(request.args.get("anzahl"), configured_printers)));
}

// Builds the start page's own context first and passes it through `dashboard_page` together with
// the printers. The template is the real `dashboard.html`, so a key added to or renamed in that
// context concerns this preview too.
web::Response dashboard_drucker(web::Request& request) {
  return render_page("dashboard.html",
                     dict_of(preview::dashboard_page(
                         app::dashboard::dashboard_context(db::get_db(), request.args.get("year"), nav::here()),
                         request.args.get("anzahl"), configured_printers)));
}

// Works on the request's connection and passes the current address on, so the builder gets both
// real data and the page's own location.
web::Response planung_drucker(web::Request& request) {
  return render_page(
      "planning/index.html",
      dict_of(preview::planning_page(db::get_db(), nav::here(), request.args.get("anzahl"), configured_printers)));
}

// Answers with status 423 (Locked) instead of the default, so a client sees an error status
// although the preview itself rendered normally.
web::Response sperrseite(web::Request& request) {
  return render_page("instance_locked.html", dict_of(preview::sample_lock(request.args.get("ohne_netz"))), 423);
}

// This and the next three handlers ignore the request and give the template no variables, so
// whatever those pages show has to come from the template itself.
web::Response logo_ideen(web::Request&) {
  return render_page("dev_playground/logo_ideen.html");
}
web::Response shop_anbindung(web::Request&) {
  return render_page("dev_playground/shop_anbindung.html");
}
web::Response kalkulation_entwurf(web::Request&) {
  return render_page("dev_playground/kalkulation_entwurf.html");
}
web::Response auftrag_kalkulation(web::Request&) {
  return render_page("dev_playground/auftrag_kalkulation.html");
}

web::Response katalog_entwurf(web::Request&) {
  return render_page("dev_playground/katalog_entwurf.html", dict_of(preview::catalogue_draft()));
}

// `kind` is the raw path segment: /dev/artikel-entwurf/digital passes "digital". Nothing is
// checked here; interpreting it is left to `article_page_draft`.
web::Response artikel_seite(web::Request& request) {
  return render_page("dev_playground/artikel_seite.html",
                     dict_of(preview::article_page_draft(request.view_arg("kind"))));
}

web::Response artikel_bearbeiten(web::Request& request) {
  return render_page("dev_playground/artikel_bearbeiten.html",
                     dict_of(preview::article_form_draft(request.view_arg("kind"))));
}

web::Response individual_kachel(web::Request&) {
  // The local `db` hides the namespace of the same name, yet `db::get_db()` still compiles because
  // lookup before `::` ignores variables. Both calls below share this one connection.
  sql::Connection& db = db::get_db();
  return render_page("dev_playground/individual_kachel.html",
                     dict_of(preview::costing_tile(db, app::articles::calc_context(db))));
}

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("dev_playground", "/dev");
  // The initialiser of this static runs once, on the first call of bp(), so later calls cannot
  // register the routes twice. It has to stay below `blueprint`, which it fills.
  static const bool built = [] {
    blueprint.route("/animationen", "animationen", animationen);
    blueprint.route("/mehrere-drucker", "mehrere_drucker", mehrere_drucker);
    blueprint.route("/dashboard-drucker", "dashboard_drucker", dashboard_drucker);
    blueprint.route("/planung-drucker", "planung_drucker", planung_drucker);
    blueprint.route("/sperrseite", "sperrseite", sperrseite);
    blueprint.route("/logo-ideen", "logo_ideen", logo_ideen);
    blueprint.route("/shop-anbindung", "shop_anbindung", shop_anbindung);
    blueprint.route("/kalkulation-entwurf", "kalkulation_entwurf", kalkulation_entwurf);
    blueprint.route("/auftrag-kalkulation", "auftrag_kalkulation", auftrag_kalkulation);
    blueprint.route("/katalog-entwurf", "katalog_entwurf", katalog_entwurf);
    // The placeholder name is the key the handler asks for with `view_arg("kind")`; rename it in
    // both patterns and both handlers together.
    blueprint.route("/artikel-entwurf/<kind>", "artikel_seite", artikel_seite);
    blueprint.route("/artikel-entwurf/<kind>/bearbeiten", "artikel_bearbeiten", artikel_bearbeiten);
    blueprint.route("/individual-kachel", "individual_kachel", individual_kachel);
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::dev_playground
