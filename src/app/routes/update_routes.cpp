// Blueprint `update` under /einstellungen/update: the update section of the
// settings page's system tab (check now, automatic checks, install, progress).
#include "app/context.h"
#include "app/db/connection.h"
#include "app/network.h"
#include "app/routes/blueprints.h"
#include "app/settings/page_frame.h"
#include "app/updater/shutdown.h"
#include "app/updater/updater.h"
#include "web/app.h"
#include "web/context.h"
#include "web/session.h"

namespace app::routes::update_routes {

namespace {

// Ends both form posts with a redirect, so that reloading the page in the browser does not post
// the form again.
web::Response back() {
  return web::redirect(web::url_for("settings.index", {{"tab", "system"}}) + "#section-update");
}

web::Response check_now(web::Request&) {
  const updater::Json record = updater::check(db::get_db(), false);
  // Looked at before "available": a failed check must not be told as having the newest version.
  const std::string error = record.value("error", "");
  if (!error.empty()) {
    web::flash("Suche nach Updates: " + error, "error");
  } else if (record.value("available", false)) {
    web::flash(record["info"].value("version", "") + " ist verfügbar.", "success");
  } else {
    web::flash("Du hast die neueste Version (" + record.value("current", "") + ").", "success");
  }
  return back();
}

web::Response save_auto(web::Request& request) {
  // An absent field reads as empty and switches the automatic checks off; browsers send nothing
  // for an unticked checkbox.
  updater::set_auto_enabled(db::get_db(), !request.form.get("update_auto", "").empty());
  web::flash("Gespeichert.", "success");
  return back();
}

web::Response install(web::Request& request) {
  // Stands before start_install, so a request from another machine gets a 403 and starts nothing.
  if (!network::is_local_address(request.remote_addr))
    return web::jsonify(
        nlohmann::json{{"ok", false}, {"error", "Das Update geht nur am Rechner, auf dem Norvelka läuft."}}, 403);
  // shutdown_program is handed over, not called here. The answer carries the job state as it is
  // after the attempt, also when the start was refused.
  const auto [ok, error] = updater::start_install(web::current_app(), db::get_db(), updater::shutdown_program);
  return web::jsonify(nlohmann::json{{"ok", ok}, {"error", error}, {"job", nlohmann::json(updater::job_state())}});
}

web::Response job(web::Request&) {
  return web::jsonify(nlohmann::json(updater::job_state()));
}

// The parts of the settings page and of the page frame that show the update state.
void install_page_parts() {
  app::settings::page::set_section_template("update", "settings/_update.html");
  // Runs with the connection it is given, not with db::get_db(). A record without "important"
  // counts as not important and yields no version.
  set_update_notice_function([](sql::Connection& db) -> std::optional<std::string> {
    const updater::Json record = updater::status(db);
    if (!record.value("important", false)) return std::nullopt;
    return record["info"].value("version", "");
  });
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint blueprint("update", "/einstellungen/update");
  // A local static is initialised once, however often bp() is called: the routes are added and the
  // page parts installed with the first call only.
  static const bool built = [] {
    blueprint.route("/pruefen", "check_now", check_now, {"POST"});
    blueprint.route("/automatisch", "save_auto", save_auto, {"POST"});
    blueprint.route("/installieren", "install", install, {"POST"});
    blueprint.route("/stand", "job", job, {"GET"});
    install_page_parts();
    return true;
  }();
  (void)built;
  return blueprint;
}

}  // namespace app::routes::update_routes
