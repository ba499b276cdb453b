// The mail section of the settings tab "firma": the shop's sender account
// and server, the signature, the form of address and voice of mail texts,
// the removal of the stored app password and a test mail to the shop's own
// address.
#include <set>
#include <string>

#include "app/db/connection.h"
#include "app/network.h"
#include "app/routes/this_pc.h"
#include "app/routes/company_settings_internal.h"
#include "app/settings/mail_form.h"
#include "app/db/settings.h"
#include "app/routes/settings.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

namespace s = app::settings;

web::Response to_section() {
  return web::redirect(s::settings_url("firma", "email"));
}

web::Response email_settings(web::Request& request) {
  s::Drafts drafts;
  const auto outcome = s::save_mail_settings(db::get_db(), request.form, this_pc::is_local_request(), drafts);
  if (!outcome) {
    routes::settings::keep_drafts(drafts);
    for (const std::string& message : outcome.errors()) web::flash(message, "error");
    return to_section();
  }
  for (const std::string& warning : outcome.value()) web::flash(warning, "error");
  web::flash("E-Mail-Einstellungen wurden gespeichert.", "success");
  return to_section();
}

web::Response save_salutation(web::Request& request) {
  s::save_address_form(db::get_db(), request.form.get("mail_address_form"));
  web::flash("Anrede wurde gespeichert.", "success");
  return to_section();
}

// Only this PC: without the password no mail of the shop goes out.
web::Response remove_email_app_password(web::Request&) {
  if (const auto removed = s::remove_mail_password(db::get_db(), this_pc::is_local_request()); !removed) {
    web::flash(removed.error(), "error");
    return to_section();
  }
  web::flash("Passwort wurde entfernt.", "success");
  return to_section();
}

// Only this PC: the test's error texts would tell another device which
// addresses and ports answer.
web::Response send_test_email(web::Request&) {
  if (!this_pc::is_local_request()) {
    web::flash("Die Testmail lässt sich nur direkt am Server-PC (" + network::host_name() + ") senden.", "error");
    return to_section();
  }
  const auto outcome = s::send_test_mail(db::get_db());
  if (!outcome) {
    web::flash(outcome.error(), "error");
    return to_section();
  }
  web::flash(outcome.value(), "success");
  return to_section();
}

}  // namespace

void add_mail_routes(web::Blueprint& bp) {
  const std::set<std::string> post = {"POST"};
  bp.route("/email", "email_settings", email_settings, post);
  bp.route("/anrede", "save_salutation", save_salutation, post);
  bp.route("/email/passwort-entfernen", "remove_email_app_password", remove_email_app_password, post);
  bp.route("/email/testmail", "send_test_email", send_test_email, post);
}

}  // namespace app::routes::company_settings
