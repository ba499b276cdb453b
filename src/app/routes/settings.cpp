// Blueprint `settings` under /einstellungen.
#include "app/routes/settings.h"

#include "app/routes/blueprints.h"
#include "app/routes/wizard_handback.h"
#include "app/settings/page_frame.h"
#include "app/db/connection.h"
#include "web/request.h"
#include "web/session.h"

namespace app::routes::settings {

namespace {

using namespace app::settings::page;

// GET and POST /einstellungen/.
web::Response index(web::Request& request) {
  sql::Connection& db = db::get_db();
  if (request.method == "POST") {
    const std::optional<std::string> price_typed = request.form.get("electricity_price_per_kwh");
    const std::optional<std::string> power_typed = request.form.get("printer_power_watts");
    const auto saved = save_electricity(db, price_typed, power_typed);
    if (!saved) {
      for (const std::string& message : saved.errors()) web::flash(message, "error");
      // A refused save is answered with the page itself, not a redirect, so the typed values can
      // go straight into ctx without passing through the session. Drafts kept by other forms are
      // taken out here too and appear on this showing.
      jinja::Dict ctx = full_settings_context(db, take_drafts());
      // The fields come back as they were typed.
      ctx.set(std::string("electricity_price"), jinja::Value(price_typed.value_or("")));
      ctx.set(std::string("printer_power"), jinja::Value(power_typed.value_or("")));
      ctx.set(std::string("active_tab"), jinja::Value("kalkulation"));
      return render_settings_page(std::move(ctx));
    }
    web::flash("Einstellungen wurden gespeichert.", "success");
    // The redirect turns the post into a GET, so reloading the page does not save again.
    return web::redirect(app::settings::settings_url("kalkulation"));
  }
  jinja::Dict ctx = full_settings_context(db, take_drafts());
  const std::optional<std::string> tab = request.args.get("tab");
  ctx.set(std::string("active_tab"),
          jinja::Value(app::settings::active_tab_for(tab ? std::optional<std::string_view>(*tab) : std::nullopt)));
  add_net_form(db, request.args.get("drucker_bearbeiten"), ctx);
  return render_settings_page(std::move(ctx));
}

}  // namespace

// A form whose fields are null is skipped, so a draft kept earlier for that form stays in the
// session.
void keep_drafts(const app::settings::Drafts& drafts) {
  for (const app::settings::DraftForm form : app::settings::DRAFT_FORMS)
    if (const nlohmann::json& fields = drafts.of(form); !fields.is_null())
      web::session().set(std::string(app::settings::draft_key(form)), fields);
}

app::settings::Drafts take_drafts() {
  app::settings::Drafts drafts;
  // pop removes each draft as it reads it, so a draft is shown once and a second call in the same
  // request finds none left.
  for (const app::settings::DraftForm form : app::settings::DRAFT_FORMS)
    drafts.set(form, web::session().pop(std::string(app::settings::draft_key(form))));
  return drafts;
}

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("settings", "/einstellungen");
  // Runs once, after the blueprint exists. The functions called here get the blueprint as an
  // argument; calling bp() from inside them would re-enter this unfinished static initialisation.
  static const bool built = [] {
    settings_wizard::install(blueprint);
    blueprint.route("/", "index", index, {"GET", "POST"});
    app::settings::page::attach_views(blueprint);
    return true;
  }();
  (void)built;
  return blueprint;
}

void add_views(const std::string& owner, const std::function<void(web::Blueprint&)>& add_routes) {
  // Called for its effect: the blueprint has its hooks and own views before the owner's routes are
  // added.
  bp();
  app::settings::page::add_views(owner, add_routes);
}

}  // namespace app::routes::settings
