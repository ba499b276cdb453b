// The cancellation section of the legal tab: the post that saves the fee
// rule, its texts and switches. A refused post is shown once more as typed.
#include <string>

#include "app/db/connection.h"
#include "app/routes/company_settings_internal.h"
#include "app/db/settings.h"
#include "app/settings/storno_form.h"
#include "app/routes/settings.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

namespace s = app::settings;

web::Response storno_settings(web::Request& request) {
  s::Drafts drafts;
  const auto outcome = s::save_storno_settings(db::get_db(), request.form, drafts);
  if (!outcome) {
    routes::settings::keep_drafts(drafts);
    web::flash(outcome.error(), "error");
    return web::redirect(s::settings_url("rechtliches", "storno"));
  }
  web::flash("Storno-Einstellungen wurden gespeichert.", "success");
  return web::redirect(s::settings_url("rechtliches", "storno"));
}

}  // namespace

void add_storno_routes(web::Blueprint& bp) {
  bp.route("/storno", "storno_settings", storno_settings, {"POST"});
}

}  // namespace app::routes::company_settings
