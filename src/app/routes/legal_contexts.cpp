// The post of the legal tab's texts for digital goods. What the tab shows is
// gathered by the settings module (legal_tab).
#include <string>

#include "app/db/connection.h"
#include "app/routes/company_settings_internal.h"
#include "app/settings/legal_tab.h"
#include "app/db/settings.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

namespace s = app::settings;

web::Response save_digital_consent(web::Request& request) {
  const web::Response back = web::redirect(s::settings_url("rechtliches", "digitale-inhalte"));
  const auto outcome = s::save_digital_texts(db::get_db(), request.form.get("digital_consent_text", ""),
                                             request.form.get("digital_checkout_notice", ""));
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return back;
  }
  web::flash("Texte für digitale Inhalte wurden gespeichert.", "success");
  return back;
}

}  // namespace

void add_legal_tab_routes(web::Blueprint& bp) {
  bp.route("/digitale-inhalte", "save_digital_consent", save_digital_consent, {"POST"});
}

}  // namespace app::routes::company_settings
