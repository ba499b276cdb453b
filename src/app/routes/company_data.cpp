// The company section of the settings tab "firma": the company form, the
// tax number (also posted from other pages, which pass their own path to
// return to) and the logo file in the data folder.
#include <set>
#include <string>

#include "app/core/nav.h"
#include "app/web_security.h"
#include "app/db/connection.h"
#include "app/routes/company_settings_internal.h"
#include "app/settings/company.h"
#include "app/db/settings.h"
#include "app/routes/settings.h"
#include "web/blueprint.h"
#include "web/errors.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

namespace s = app::settings;

web::Response company(web::Request& request) {
  s::Drafts drafts;
  const auto outcome = s::save_company(db::get_db(), request.form, drafts);
  if (!outcome) {
    routes::settings::keep_drafts(drafts);
    for (const std::string& message : outcome.errors()) web::flash(message, "error");
    return web::redirect(s::settings_url("firma", "firma"));
  }
  web::flash("Firmendaten wurden gespeichert.", "success");
  return web::redirect(s::settings_url("firma"));
}

// A path on this server: begins with one "/", no backslash, and nothing a
// browser would read as another site (control characters included).
bool is_return_path(std::string_view next) {
  return next.starts_with("/") && !next.starts_with("//") && next.find('\\') == std::string_view::npos &&
         nav::is_local_target(next);
}

web::Response save_tax_number(web::Request& request) {
  const std::string next = request.form.get("next", "");
  const web::Response back = web::redirect(is_return_path(next) ? next : s::settings_url("firma", "firma"));
  const auto outcome = s::save_tax_number(db::get_db(), request.form.get("company_tax_number", ""));
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return back;
  }
  web::flash(std::string(outcome.value() ? "USt-IdNr." : "Steuernummer") +
                 " gespeichert – sie steht ab jetzt auf deinen Rechnungen.",
             "success");
  return back;
}

web::Response upload_logo(web::Request& request) {
  const auto outcome = s::save_logo(db::get_db(), request.file("logo"));
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return web::redirect(s::settings_url("firma"));
  }
  web::flash("Logo wurde hochgeladen.", "success");
  return web::redirect(s::settings_url("firma"));
}

web::Response delete_logo(web::Request&) {
  if (s::delete_logo(db::get_db())) web::flash("Logo wurde entfernt.", "success");
  return web::redirect(s::settings_url("firma"));
}

web::Response show_logo(web::Request&) {
  const auto path = s::get_logo_path();
  if (!path) web::abort(404);
  web::SendFileOptions options;
  options.mimetype = path->extension() == ".png" ? "image/png" : "image/jpeg";
  web::Response response = web::send_file(*path, options);
  web_security::user_file(response);
  return response;
}

}  // namespace

void add_company_data_routes(web::Blueprint& bp) {
  const std::set<std::string> post = {"POST"};
  bp.route("/firma", "company", company, post);
  bp.route("/steuernummer", "save_tax_number", save_tax_number, post);
  bp.route("/logo", "upload_logo", upload_logo, post);
  bp.route("/logo/loeschen", "delete_logo", delete_logo, post);
  bp.route("/logo/anzeigen", "show_logo", show_logo);
}

}  // namespace app::routes::company_settings
