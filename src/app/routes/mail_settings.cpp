// The mail section of the settings tab "firma": the shop's sender account
// and server, the signature, the form of address and voice of mail texts,
// the removal of the stored app password and a test mail to the shop's own
// address. The app password is never handed to a page.
#include <set>
#include <string>

#include "app/core/version.h"
#include "app/db/connection.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/routes/company_settings_internal.h"
#include "app/settings/mail_signature.h"
#include "app/settings/store.h"
#include "support/text.h"
#include "web/blueprint.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::routes::company_settings {

namespace {

namespace s = app::settings;
namespace ec = app::email_client;

constexpr std::string_view SIGNATURE_MODE_KEY = app::mail_signature::MODE_KEY;
constexpr std::string_view SIGNATURE_HTML_KEY = app::mail_signature::HTML_KEY;

web::Response to_section() {
  return web::redirect(s::_settings_url("firma", "email"));
}

std::string trimmed(const web::Request& request, const std::string& field) {
  return std::string(support::text::strip(request.form.get(field, "")));
}

std::string stored(sql::Connection& db, std::string_view key) {
  return db::get_setting(db, key).value_or("");
}

std::string security_of(const std::optional<std::string>& value) {
  for (const auto& [mode, port] : ec::SECURITY_DEFAULT_PORT)
    if (value && *value == mode) return std::string(mode);
  return "ssl";
}

std::string one_of(const std::optional<std::string>& value, std::string_view first, std::string_view second) {
  return value && *value == second ? std::string(second) : std::string(first);
}

web::Response email_settings(web::Request& request) {
  sql::Connection& db = db::get_db();
  db::set_setting(db, s::CONFIRMATION_SENDER_EMAIL_KEY, trimmed(request, "confirmation_sender_email"));

  const std::string provider = request.form.get("mail_provider", "");
  if (provider == "gmail" || provider == "custom") db::set_setting(db, ec::PROVIDER_KEY, provider);
  // With the preset the own server's values stay, so switching back shows them.
  if (provider == "custom") {
    db::set_setting(db, ec::SMTP_HOST_KEY, trimmed(request, "mail_smtp_host"));
    db::set_setting(db, ec::SMTP_PORT_KEY, trimmed(request, "mail_smtp_port"));
    db::set_setting(db, ec::SMTP_SECURITY_KEY, security_of(request.form.get("mail_smtp_security")));
    db::set_setting(db, ec::SMTP_USER_KEY, trimmed(request, "mail_smtp_user"));
    db::set_setting(db, ec::IMAP_SAVE_SENT_KEY, request.form.get("mail_imap_save_sent", "").empty() ? "0" : "1");
    db::set_setting(db, ec::IMAP_HOST_KEY, trimmed(request, "mail_imap_host"));
    db::set_setting(db, ec::IMAP_PORT_KEY, trimmed(request, "mail_imap_port"));
    db::set_setting(db, ec::IMAP_SECURITY_KEY, security_of(request.form.get("mail_imap_security")));
  }

  // Gmail shows app passwords in groups with blanks; an empty field keeps
  // the stored password.
  std::string password = request.form.get("confirmation_sender_app_password", "");
  if (provider != "custom") std::erase(password, ' ');
  if (!password.empty()) db::set_setting(db, s::CONFIRMATION_SENDER_APP_PASSWORD_KEY, password);

  db::set_setting(db, s::EMAIL_SIGNATURE_PLAIN_KEY, request.form.get("email_signature_plain", ""));

  // Pasted signatures often carry images that live only on this PC; a mail
  // cannot show them, so they are dropped and the user is told.
  if (const auto html = request.form.get("email_signature_html")) {
    const auto [cleaned, removed] = app::mail_signature::clean(*html);
    db::set_setting(db, SIGNATURE_HTML_KEY, cleaned);
    if (removed > 0) {
      const bool one = removed == 1;
      web::flash(std::to_string(removed) + " " + (one ? "Bild" : "Bilder") + " aus der Signatur " +
                     (one ? "liegt" : "liegen") + " nur auf deinem PC und " + (one ? "wurde" : "wurden") +
                     " entfernt. Bilder müssen im Internet liegen (Adresse mit https://).",
                 "error");
    }
  }

  if (const auto mode = request.form.get("email_signature_mode")) {
    const std::string value = *mode == "html" ? "html" : "text";
    db::set_setting(db, SIGNATURE_MODE_KEY, value);
    if (value == "html" && stored(db, SIGNATURE_HTML_KEY).empty())
      web::flash("Noch keine Signatur eingefügt – bis dahin gilt die Text-Signatur.", "error");
  }

  db::set_setting(db, mail_style::ADDRESS_KEY, one_of(request.form.get("mail_address_form"), "du", "sie"));
  db::set_setting(db, mail_style::VOICE_KEY, one_of(request.form.get("mail_voice"), "ich", "wir"));
  db.commit();
  web::flash("E-Mail-Einstellungen wurden gespeichert.", "success");
  return to_section();
}

web::Response save_salutation(web::Request& request) {
  sql::Connection& db = db::get_db();
  db::set_setting(db, mail_style::ADDRESS_KEY, one_of(request.form.get("mail_address_form"), "du", "sie"));
  db.commit();
  web::flash("Anrede wurde gespeichert.", "success");
  return to_section();
}

web::Response remove_email_app_password(web::Request&) {
  sql::Connection& db = db::get_db();
  db::set_setting(db, s::CONFIRMATION_SENDER_APP_PASSWORD_KEY, "");
  db.commit();
  web::flash("Passwort wurde entfernt.", "success");
  return to_section();
}

web::Response send_test_email(web::Request&) {
  sql::Connection& db = db::get_db();
  const std::string sender = stored(db, s::CONFIRMATION_SENDER_EMAIL_KEY);
  const std::string password = ec::mail_password(db).value_or("");
  if (sender.empty() || password.empty()) {
    web::flash("Bitte zuerst Absenderadresse, Passwort und – beim eigenen Mailserver – den Server speichern.", "error");
    return to_section();
  }
  const std::string company = stored(db, "company_name");
  const std::string subject = "Testmail von " + (company.empty() ? std::string(version::APP_NAME) : company);
  const std::string body = "Das ist eine Testmail, um den E-Mail-Versand aus " + std::string(version::APP_NAME) +
                           " zu prüfen.<br><br>" + s::get_email_signature_html(db);
  std::optional<ec::SentCopyResult> copy;
  try {
    copy = ec::send_mail(sender, password, sender, subject, body);
  } catch (const std::exception& error) {
    web::flash("Testmail konnte nicht gesendet werden: " + std::string(error.what()), "error");
    return to_section();
  }
  // A failed copy into the sent folder was already reported by the sender
  // with its own message; the test mail itself went out.
  if (!copy)
    web::flash("Testmail wurde an " + sender + " gesendet – bitte Posteingang prüfen.", "success");
  else if (copy->ok)
    web::flash("Testmail wurde an " + sender + " gesendet – eine Kopie liegt im Ordner „" + copy->folder + "“.",
               "success");
  else
    web::flash("Testmail wurde an " + sender + " gesendet.", "success");
  return to_section();
}

}  // namespace

jinja::Dict _email_context(sql::Connection& db) {
  const auto text_or_none = [](const std::optional<std::string>& v) {
    return v ? jinja::Value(*v) : jinja::Value::none();
  };
  jinja::Dict out;
  out.set("confirmation_sender_email", text_or_none(db::get_setting(db, s::CONFIRMATION_SENDER_EMAIL_KEY)));
  out.set("has_app_password", jinja::Value(!stored(db, s::CONFIRMATION_SENDER_APP_PASSWORD_KEY).empty()));
  out.set("email_signature_plain", jinja::Value(s::get_email_signature_plain(db)));
  out.set("email_signature_mode", jinja::Value(stored(db, SIGNATURE_MODE_KEY) == "html" ? "html" : "text"));
  out.set("email_signature_html", jinja::Value(stored(db, SIGNATURE_HTML_KEY)));
  const std::string preview = s::get_email_signature_html(db);
  out.set("email_signature_preview", jinja::Value::safe(preview));
  out.set("email_signature_is_html", jinja::Value(app::mail_signature::get_mode(db) == "html"));
  const mail_style::MailStyle style = mail_style::get_mail_style(db);
  jinja::Dict mail_style_value;
  mail_style_value.set("sie", jinja::Value(style.sie));
  mail_style_value.set("wir", jinja::Value(style.wir));
  out.set("mail_style", jinja::Value(std::move(mail_style_value)));

  jinja::Dict server;
  server.set("provider", jinja::Value(ec::server_config(db).provider == "custom" ? "custom" : "gmail"));
  server.set("smtp_host", jinja::Value(stored(db, ec::SMTP_HOST_KEY)));
  server.set("smtp_port", jinja::Value(stored(db, ec::SMTP_PORT_KEY)));
  server.set("smtp_user", jinja::Value(stored(db, ec::SMTP_USER_KEY)));
  const std::string smtp_security = stored(db, ec::SMTP_SECURITY_KEY);
  server.set("smtp_security", jinja::Value(smtp_security.empty() ? "ssl" : smtp_security));
  server.set("imap_save_sent",
             jinja::Value(db::get_setting(db, ec::IMAP_SAVE_SENT_KEY) != std::optional<std::string>("0")));
  server.set("imap_host", jinja::Value(stored(db, ec::IMAP_HOST_KEY)));
  server.set("imap_port", jinja::Value(stored(db, ec::IMAP_PORT_KEY)));
  const std::string imap_security = stored(db, ec::IMAP_SECURITY_KEY);
  server.set("imap_security", jinja::Value(imap_security.empty() ? "ssl" : imap_security));
  out.set("mail_server", jinja::Value(std::move(server)));
  return out;
}

void add_mail_routes(web::Blueprint& bp) {
  const std::set<std::string> post = {"POST"};
  bp.route("/email", "email_settings", email_settings, post);
  bp.route("/anrede", "save_salutation", save_salutation, post);
  bp.route("/email/passwort-entfernen", "remove_email_app_password", remove_email_app_password, post);
  bp.route("/email/testmail", "send_test_email", send_test_email, post);
}

}  // namespace app::routes::company_settings
