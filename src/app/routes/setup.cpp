// Blueprint `setup` under /einrichtung: the first-run wizard and its guard.
// The steps embed the settings forms, which post to the settings routes with
// the hidden fields `wizard_ok` (next step) and `wizard_err` (this step);
// the settings blueprint hands the answer back into the wizard. Only the
// filament step has forms of its own here.
#include "app/routes/setup.h"

#include <exception>
#include <string>

#include "app/costing/filament_upload.h"
#include "app/costing/filaments.h"
#include "app/db/connection.h"
#include "app/routes/blueprints.h"
#include "app/settings/page_frame.h"
#include "app/settings/setup_wizard.h"
#include "app/core/templating.h"
#include "app/terms.h"
#include "app/routes/settings.h"
#include "sql/connection.h"
#include "sql/error.h"
#include "support/errors.h"
#include "web/app.h"
#include "web/errors.h"
#include "web/session.h"

namespace app::routes::setup {

namespace {

std::string step_url(std::string_view key) {
  return "/einrichtung/" + std::string(key);
}

const Step* find_step(std::string_view key) {
  for (const Step& step : STEPS)
    if (step.key == key) return &step;
  return nullptr;
}

// Endpoints the guard lets through besides whole blueprints.
constexpr std::string_view PASSING_SETTINGS_ENDPOINTS[] = {"settings.show_logo", "settings.licenses",
                                                           "settings.license_text", "settings.license_notices",
                                                           "settings.export_settings"};
constexpr std::string_view PASSING_PREFIXES[] = {"setup.", "instance_lock.", "help.", "legal."};

bool passes(const web::Request& request) {
  if (request.method != "GET") return true;
  if (request.path.rfind("/api/", 0) == 0) return true;
  if (!request.endpoint) return false;
  const std::string& endpoint = *request.endpoint;
  if (endpoint == "static") return true;
  for (std::string_view prefix : PASSING_PREFIXES)
    if (endpoint.starts_with(prefix)) return true;
  for (std::string_view name : PASSING_SETTINGS_ENDPOINTS)
    if (endpoint == name) return true;
  return false;
}

web::Response index(web::Request&) {
  return web::redirect(step_url(STEPS.front().key));
}

web::Response step(web::Request& request) {
  return render_step(request.view_arg("step"));
}

// Skipping the wizard still needs the terms of use accepted: the welcome
// step's form carries the same tick as its acceptance button.
web::Response finish(web::Request& request) {
  sql::Connection& db = db::get_db();
  if (terms::needs_acceptance(db)) {
    if (const auto outcome = terms::record_ticked_acceptance(db, request.form.get("terms_accept")); !outcome) {
      web::flash(outcome.error(), "error");
      return web::redirect(step_url(STEPS.front().key));
    }
  }
  app::settings::setup_wizard::finish(db);
  return web::redirect("/");
}

web::Response back_to_filaments() {
  return web::redirect(step_url("filamente"));
}

// A filament of the wizard's short form: maker, material, colour, colour
// codes and price per kg. A refused one shows the step again as typed.
web::Response add_filament(web::Request& request) {
  const auto outcome = app::settings::setup_wizard::add_filament(db::get_db(), request.form);
  if (!outcome) {
    web::flash(outcome.error(), "error");
    jinja::Dict typed;
    for (const auto& [name, value] : app::settings::setup_wizard::filament_form(request.form))
      typed.set(name, jinja::Value(value));
    jinja::Dict shown;
    shown.set(std::string("filament_form"), jinja::Value(std::move(typed)));
    return render_step("filamente", shown);
  }
  web::flash("Filament wurde angelegt.", "success");
  return back_to_filaments();
}

web::Response import_filaments(web::Request& request) {
  const auto imported = app::costing::filaments::import_upload(request.file("file"));
  if (imported)
    web::flash(imported.value(), "success");
  else
    web::flash(imported.error(), "error");
  return back_to_filaments();
}

}  // namespace

namespace {

constexpr const char* PRINTER_STEP_FORM = "wizard_printer_form";

}  // namespace

void hand_to_printer_step(const jinja::Dict& shown) {
  nlohmann::json kept = nlohmann::json::object();
  for (const auto& [name, value] : shown) kept[name.to_string()] = nlohmann::json::parse(value.to_json().dump());
  web::session().set(PRINTER_STEP_FORM, std::move(kept));
}

web::Response render_step(std::string_view key, const jinja::Dict& extra) {
  const Step* current = find_step(key);
  if (!current) web::abort(404);
  sql::Connection& db = db::get_db();
  jinja::Dict context = app::settings::page::full_settings_context(db, routes::settings::take_drafts());
  jinja::List steps;
  std::size_t index = 0;
  for (std::size_t i = 0; i < STEPS.size(); ++i) {
    if (&STEPS[i] == current) index = i;
    jinja::Dict item;
    item.set(std::string("key"), jinja::Value(STEPS[i].key));
    item.set(std::string("label"), jinja::Value(STEPS[i].label));
    item.set(std::string("url"), jinja::Value(step_url(STEPS[i].key)));
    item.set(std::string("number"), jinja::Value(i + 1));
    steps.push_back(jinja::Value(std::move(item)));
  }
  context.set(std::string("steps"), jinja::Value(std::move(steps)));
  context.set(std::string("step_key"), jinja::Value(current->key));
  context.set(std::string("step_label"), jinja::Value(current->label));
  context.set(std::string("step_number"), jinja::Value(index + 1));
  context.set(std::string("step_count"), jinja::Value(STEPS.size()));
  context.set(std::string("prev_url"), index > 0 ? jinja::Value(step_url(STEPS[index - 1].key)) : jinja::Value::none());
  context.set(std::string("next_url"),
              index + 1 < STEPS.size() ? jinja::Value(step_url(STEPS[index + 1].key)) : jinja::Value::none());
  context.set(std::string("self_url"), jinja::Value(step_url(current->key)));
  context.set(std::string("terms"), terms::context(db));
  // After an accepted new terms version a finished setup goes back to work,
  // a running one on to its next step.
  const bool setup_pending = db::get_setting(db, app::settings::setup_wizard::COMPLETED_KEY).value_or("") != "1";
  context.set(std::string("setup_pending"), jinja::Value(setup_pending));
  context.set(std::string("filaments"), [&] {
    jinja::List rows;
    for (const auto& row : app::costing::filaments::list_filaments(db)) rows.push_back(template_row(row));
    return jinja::Value(std::move(rows));
  }());
  if (current->key == "drucker" && web::session().contains(PRINTER_STEP_FORM)) {
    const nlohmann::json kept = web::session().pop(PRINTER_STEP_FORM);
    if (kept.is_object())
      for (const auto& [name, value] : kept.items()) context.set(name, jinja::Value(value));
  }
  for (const auto& [name, value] : extra) context.set(name, value);
  return render_page("setup/" + std::string(current->key) + ".html", context);
}

web::Blueprint& bp() {
  static web::Blueprint blueprint("setup", "/einrichtung");
  static const bool built = [] {
    blueprint.route("/", "index", index);
    blueprint.route("/abschliessen", "finish", finish, {"POST"});
    blueprint.route("/filamente/neu", "add_filament", add_filament, {"POST"});
    blueprint.route("/filamente/import", "import_filaments", import_filaments, {"POST"});
    blueprint.route("/<step>", "step", step);
    return true;
  }();
  (void)built;
  return blueprint;
}

namespace {
// The first-run guard's answer: passes requests that are not GET, /api/
// paths, static files, the wizard, instance-lock, help and legal pages and
// five settings endpoints; otherwise, while setup is needed, a redirect to
// the wizard. A failing check is logged and passes.
std::optional<web::Response> _setup_guard(web::Application& app, web::Request& request) {
  if (passes(request)) return std::nullopt;
  try {
    sql::Connection& db = db::get_db();
    if (app::settings::setup_wizard::needs_setup(db)) return web::redirect(web::url_for("setup.index"));
    // A new version of the terms of use is accepted before the program is used
    // again; the welcome step holds the acceptance form.
    if (terms::needs_acceptance(db)) return web::redirect(step_url(STEPS.front().key));
  } catch (const sql::BusyError&) {
    // Held by another program: its page at once, not after a second wait
    // for the same lock in the next check.
    throw;
  } catch (...) {
    app.logger().exception("Pruefung Startassistent fehlgeschlagen");
  }
  return std::nullopt;
}
}  // namespace

void register_guard(web::Application& app) {
  app.before_request(
      [&app](web::Request& request) -> std::optional<web::Response> { return _setup_guard(app, request); });
}

}  // namespace app::routes::setup
