/*
 * Saves and shows the mail section of the settings page and sends its test mail. The core is
 * save_mail_settings: inside one transaction it notes where the stored password could be sent,
 * writes the new server fields, notes the destinations again and decides from the difference
 * whether the password may stay. Bad ports are refused before the transaction and leave a draft; a
 * forbidden server change is refused by an exception that rolls the transaction back.
 * email_context reads the same settings and lays such a draft over them.
 */
#include "app/settings/mail_form.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "app/core/version.h"
#include "app/db/connection.h"
#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/mail/style.h"
#include "app/network.h"
#include "app/form_support.h"
#include "app/db/mail_signature.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::settings {

namespace {

namespace ec = app::mail::client;
using form_support::trimmed;

// The refused post's server fields, kept for the next showing of the form.
constexpr const char* DRAFT_FIELDS[] = {"confirmation_sender_email",
                                        "mail_provider",
                                        "mail_smtp_host",
                                        "mail_smtp_port",
                                        "mail_smtp_security",
                                        "mail_smtp_user",
                                        "mail_imap_save_sent",
                                        "mail_imap_host",
                                        "mail_imap_port",
                                        "mail_imap_security"};

constexpr std::string_view SIGNATURE_MODE_KEY = app::db::signature::MODE_KEY;
constexpr std::string_view SIGNATURE_HTML_KEY = app::db::signature::HTML_KEY;

std::string stored(sql::Connection& db, std::string_view key) {
  return db::get_setting(db, key).value_or("");
}

// Accepts only the exact mode names listed in SECURITY_DEFAULT_PORT. A missing, misspelt or
// unknown value becomes "ssl", so no unknown mode gets into the settings.
std::string security_of(const std::optional<std::string>& value) {
  for (const auto& [mode, port] : ec::SECURITY_DEFAULT_PORT)
    if (value && *value == mode) return std::string(mode);
  return "ssl";
}

// `first` is the fallback: with "du" and "sie", a missing value, "" and "Sie" all give "du"; only
// an exact "sie" gives "sie". Swapping the two arguments would change the default.
std::string one_of(const std::optional<std::string>& value, std::string_view first, std::string_view second) {
  return value && *value == second ? std::string(second) : std::string(first);
}

}  // namespace

// Describes as strings where the stored password goes with the current settings, so that two
// states can be compared as sets. Each service in use adds a short entry "host|user" and a full
// one such as "smtp|host|465|ssl|user". Nothing is kept between calls; save_mail_settings calls it
// before and after its writes.
std::set<std::string> mail_password_destinations(sql::Connection& db) {
  const ec::MailServerConfig cfg = ec::server_config(db);
  // Without an SMTP user the sender address is the login. In that case a new sender address alone
  // already makes new destinations.
  const std::string user = cfg.smtp_user.empty() ? stored(db, CONFIRMATION_SENDER_EMAIL_KEY) : cfg.smtp_user;
  // Host names ignore case, so "Mail" and "mail" are one destination; the user name is compared as
  // typed. The cast to unsigned char is needed because tolower is undefined for negative values,
  // which bytes above 127 can be.
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // Any changed part gives a different string: moving from port 465 to 587 turns
  // "smtp|host|465|ssl|user" into "smtp|host|587|ssl|user", which the earlier set does not
  // contain.
  const auto server = [&](std::string_view service, const std::string& host, int port, const std::string& security) {
    return std::string(service) + "|" + lower(host) + "|" + std::to_string(port) + "|" + security + "|" + user;
  };
  std::set<std::string> out;
  // Without a host there is nowhere to send a password, so no entry is made. With both hosts blank
  // the set is empty, and the first server entered later counts as new.
  if (!cfg.smtp_host.empty()) {
    out.insert(lower(cfg.smtp_host) + "|" + user);
    out.insert(server("smtp", cfg.smtp_host, cfg.smtp_port, cfg.smtp_security));
  }
  if (cfg.imap_save_sent && !cfg.imap_host.empty()) {
    out.insert(lower(cfg.imap_host) + "|" + user);
    out.insert(server("imap", cfg.imap_host, cfg.imap_port, cfg.imap_security));
  } else if (!cfg.smtp_host.empty()) {
    // While no copy is made, the copy's usual place stands in: the SMTP
    // host's IMAP service on its default port. Switching the copy on there
    // changes nothing; any other port or encryption is a new destination,
    // also when it was typed while the copy was off.
    out.insert(server("imap", cfg.smtp_host, ec::IMAP_DEFAULT_PORT, "ssl"));
  }
  return out;
}

// A blank field passes and is stored blank. 1 and 65535 pass, 0 and 65536 fail on the range. The
// digit test also refuses a sign, so "+25" fails whatever parse_int makes of it.
support::Outcome<> mail_port_refusal(std::string_view label, std::string_view text) {
  const std::string_view typed = support::text::strip(text);
  if (typed.empty()) return support::Outcome<>::ok({});
  const std::optional<std::int64_t> port = support::parse_int(typed);
  if (port && *port >= 1 && *port <= 65535 &&
      std::all_of(typed.begin(), typed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return support::Outcome<>::ok({});
  return support::Outcome<>::refused("Bitte als " + std::string(label) +
                                     " eine Zahl von 1 bis 65535 eintragen oder das Feld leer lassen.");
}

namespace {

// Thrown inside the save to roll it back when another device would move the
// stored password to a new server.
struct RefusedServerChange {};

}  // namespace

// On success the value is the list of warnings to show, which may be empty; on a refusal warnings
// gathered so far are dropped. The order inside the transaction matters: old destinations, server
// fields, new destinations, password. Only a refused port fills `drafts`, not a refused server
// change.
support::Outcome<std::vector<std::string>> save_mail_settings(sql::Connection& db, const web::MultiDict& form,
                                                              bool from_this_pc, Drafts& drafts) {
  using Result = support::Outcome<std::vector<std::string>>;
  std::vector<std::string> warnings;
  // The ports are checked only for the own server, because with any other provider the port fields
  // are not written.
  if (form.get("mail_provider", "") == "custom") {
    std::vector<std::string> refusals;
    for (const auto& [field, label] :
         {std::pair{"mail_smtp_port", "SMTP-Port"}, std::pair{"mail_imap_port", "IMAP-Port"}})
      if (const auto checked = mail_port_refusal(label, form.get(field, "")); !checked)
        refusals.push_back(checked.error());
    // Both ports are checked before this point, so two bad ones are reported together.
    if (!refusals.empty()) {
      // The next showing of the form brings back what was typed (never a password).
      nlohmann::json draft = nlohmann::json::object();
      // A field that was not sent, such as an unticked box, is kept as "", which email_context
      // reads as blank or off.
      for (const char* field : DRAFT_FIELDS) draft[field] = form.get(field, "");
      drafts.set(DraftForm::mail, std::move(draft));
      return Result::refused(std::move(refusals));
    }
  }
  try {
    db.transaction([&] {
      // Must stay ahead of the first write: the sender address stored next can be the login and so
      // part of a destination.
      const std::set<std::string> before = mail_password_destinations(db);
      db::set_setting(db, CONFIRMATION_SENDER_EMAIL_KEY, trimmed(form, "confirmation_sender_email"));

      const std::string provider = form.get("mail_provider", "");
      // A missing or unknown provider leaves the stored one as it is, and the server fields below
      // are skipped too.
      if (provider == "gmail" || provider == "custom") db::set_setting(db, ec::PROVIDER_KEY, provider);
      // With the preset the own server's values stay, so switching back shows them.
      if (provider == "custom") {
        db::set_setting(db, ec::SMTP_HOST_KEY, trimmed(form, "mail_smtp_host"));
        db::set_setting(db, ec::SMTP_PORT_KEY, trimmed(form, "mail_smtp_port"));
        db::set_setting(db, ec::SMTP_SECURITY_KEY, security_of(form.get("mail_smtp_security")));
        db::set_setting(db, ec::SMTP_USER_KEY, trimmed(form, "mail_smtp_user"));
        // Browsers do not send an unticked box, so a missing field means off. It is stored as "0"
        // because email_context shows a setting that was never stored as ticked.
        db::set_setting(db, ec::IMAP_SAVE_SENT_KEY, form.get("mail_imap_save_sent", "").empty() ? "0" : "1");
        db::set_setting(db, ec::IMAP_HOST_KEY, trimmed(form, "mail_imap_host"));
        db::set_setting(db, ec::IMAP_PORT_KEY, trimmed(form, "mail_imap_port"));
        db::set_setting(db, ec::IMAP_SECURITY_KEY, security_of(form.get("mail_imap_security")));
      }

      // Gmail shows app passwords in groups with blanks; an empty field keeps
      // the stored password.
      std::string password = form.get("confirmation_sender_app_password", "");
      // For an own server blanks may be part of the password, so they stay. With the preset a
      // field holding only blanks becomes empty here and counts as no new password.
      if (provider != "custom") std::erase(password, ' ');

      // The stored password belongs to the servers and login it was entered
      // for: a post that would send it anywhere else forgets it unless a new
      // one comes with it, and another device may not make such a change at
      // all (it could point the program at its own server and read the
      // password from the login).
      bool moved = false;
      // Reads the settings again after the writes above, through the same connection. A
      // destination that merely disappears does not count; one that was not there before does.
      for (const std::string& destination : mail_password_destinations(db))
        if (!before.contains(destination)) moved = true;
      const bool has_stored = !stored(db, CONFIRMATION_SENDER_APP_PASSWORD_KEY).empty();
      // The new server fields are already written at this point, and the exception makes the
      // transaction undo them together with the sender address. A new password in the post does
      // not help another device here. With no password stored there is nothing to protect, and the
      // change goes through.
      if (moved && has_stored && !from_this_pc) throw RefusedServerChange{};
      if (!password.empty()) {
        // A typed password replaces the stored one whether or not the server changed, so no
        // warning is needed.
        db::set_setting(db, CONFIRMATION_SENDER_APP_PASSWORD_KEY, password);
      } else if (moved && has_stored) {
        // The save still succeeds: the new server is kept, the old password is cleared, and mail
        // needs a new password before it can be sent.
        db::set_setting(db, CONFIRMATION_SENDER_APP_PASSWORD_KEY, "");
        warnings.emplace_back(
            "Server, Port, Benutzer oder Verschlüsselung wurden geändert – das gespeicherte Passwort wurde entfernt. "
            "Bitte das Passwort für den neuen Zugang eingeben.");
      }

      // Stored as posted, without trimming, and a missing field clears it. The HTML signature and
      // the mode below behave differently: when not sent, they keep their stored values.
      db::set_setting(db, EMAIL_SIGNATURE_PLAIN_KEY, form.get("email_signature_plain", ""));

      // Pasted signatures often carry images that live only on this PC; a mail
      // cannot show them, so they are dropped and the user is told.
      if (const auto html = form.get("email_signature_html")) {
        const auto [cleaned, removed] = app::db::signature::clean(*html);
        // An empty HTML field that was sent is stored as well, which is how the user clears the
        // signature.
        db::set_setting(db, SIGNATURE_HTML_KEY, cleaned);
        if (removed > 0) {
          const bool one = removed == 1;
          warnings.push_back(std::to_string(removed) + " " + (one ? "Bild" : "Bilder") + " aus der Signatur " +
                             (one ? "liegt" : "liegen") + " nur auf deinem PC und " + (one ? "wurde" : "wurden") +
                             " entfernt. Bilder müssen im Internet liegen (Adresse mit https://).");
        }
      }

      if (const auto mode = form.get("email_signature_mode")) {
        const std::string value = *mode == "html" ? "html" : "text";
        db::set_setting(db, SIGNATURE_MODE_KEY, value);
        // Reads the setting back after the write above, so it judges the cleaned signature of this
        // post or, when none was sent, the one stored earlier. The mode "html" is kept despite the
        // warning.
        if (value == "html" && stored(db, SIGNATURE_HTML_KEY).empty())
          warnings.emplace_back("Noch keine Signatur eingefügt – bis dahin gilt die Text-Signatur.");
      }

      db::set_setting(db, app::mail::style::ADDRESS_KEY, one_of(form.get("mail_address_form"), "du", "sie"));
      db::set_setting(db, app::mail::style::VOICE_KEY, one_of(form.get("mail_voice"), "ich", "wir"));
    });
  } catch (const RefusedServerChange&) {
    return Result::refused("Mailserver, Port, Benutzer und Verschlüsselung lassen sich nur direkt am Server-PC (" +
                           network::host_name() + ") ändern – nichts wurde gespeichert.");
  }
  return Result::ok(std::move(warnings));
}

// Writes the same setting as the full mail form, with the same fallback to "du", and leaves the
// ich/wir choice alone.
void save_address_form(sql::Connection& db, const std::optional<std::string>& posted) {
  db.transaction([&] { db::set_setting(db, app::mail::style::ADDRESS_KEY, one_of(posted, "du", "sie")); });
}

// Clears by storing "", which save_mail_settings and email_context both read as no password. From
// another device nothing is written.
support::Outcome<> remove_mail_password(sql::Connection& db, bool from_this_pc) {
  if (!from_this_pc) return support::Outcome<>::refused(network::local_only_message());
  db.transaction([&] { db::set_setting(db, CONFIRMATION_SENDER_APP_PASSWORD_KEY, ""); });
  return support::Outcome<>::ok({});
}

// Tests the stored settings, not what is typed in the form, so a change has to be saved first. The
// mail goes from the sender address to itself, with the signature in use below the text.
support::Outcome<std::string> send_test_mail(sql::Connection& db) {
  using Result = support::Outcome<std::string>;
  const std::string sender = stored(db, CONFIRMATION_SENDER_EMAIL_KEY);
  const std::string password = ec::mail_password(db).value_or("");
  if (sender.empty() || password.empty())
    return Result::refused(
        "Bitte zuerst Absenderadresse, Passwort und – beim eigenen Mailserver – den Server speichern.");
  const std::string company = stored(db, "company_name");
  const std::string subject = "Testmail von " + (company.empty() ? std::string(version::APP_NAME) : company);
  const std::string body = "Das ist eine Testmail, um den E-Mail-Versand aus " + std::string(version::APP_NAME) +
                           " zu prüfen.<br><br>" + get_email_signature_html(db);
  std::optional<ec::SentCopyResult> copy;
  try {
    copy = ec::send_mail(sender, password, sender, subject, body);
  } catch (const std::exception& error) {
    // A failed sending becomes a refusal carrying the error's own text, so the user sees why.
    return Result::refused("Testmail konnte nicht gesendet werden: " + std::string(error.what()));
  }
  // A failed copy into the sent folder was already reported by the sender
  // with its own message; the test mail itself went out.
  if (!copy) return Result::ok("Testmail wurde an " + sender + " gesendet – bitte Posteingang prüfen.");
  // Three outcomes end here: no copy result asks the user to check the inbox, a result with a
  // value names the folder holding the copy, and one without a value reports the sending alone.
  if (*copy)
    return Result::ok("Testmail wurde an " + sender + " gesendet – eine Kopie liegt im Ordner „" + copy->value() +
                      "“.");
  return Result::ok("Testmail wurde an " + sender + " gesendet.");
}

// Fills everything from the settings first and then replaces the sender address and the server
// fields when a draft is there. Signature and mail style are not part of a draft, so after a
// refused post they show their stored state. A null or empty draft changes nothing.
jinja::Dict email_context(sql::Connection& db, const nlohmann::json& draft) {
  const auto text_or_none = [](const std::optional<std::string>& v) {
    return v ? jinja::Value(*v) : jinja::Value::none();
  };
  jinja::Dict out;
  out.set("confirmation_sender_email", text_or_none(db::get_setting(db, CONFIRMATION_SENDER_EMAIL_KEY)));
  // The page learns whether a password is stored, not the password itself.
  out.set("has_app_password", jinja::Value(!stored(db, CONFIRMATION_SENDER_APP_PASSWORD_KEY).empty()));
  out.set("email_signature_plain", jinja::Value(get_email_signature_plain(db)));
  // This is the choice as stored, for the form's switch; email_signature_is_html below takes the
  // answer of signature::get_mode instead.
  out.set("email_signature_mode", jinja::Value(stored(db, SIGNATURE_MODE_KEY) == "html" ? "html" : "text"));
  out.set("email_signature_html", jinja::Value(stored(db, SIGNATURE_HTML_KEY)));
  const std::string preview = get_email_signature_html(db);
  // Marked so that the template does not escape it: the preview has to appear as formatted HTML,
  // not as visible tags.
  out.set("email_signature_preview", jinja::Value::safe(preview));
  out.set("email_signature_is_html", jinja::Value(app::db::signature::get_mode(db) == "html"));
  const app::mail::style::MailStyle style = app::mail::style::get_mail_style(db);
  jinja::Dict mail_style_value;
  mail_style_value.set("sie", jinja::Value(style.sie));
  mail_style_value.set("wir", jinja::Value(style.wir));
  out.set("mail_style", jinja::Value(std::move(mail_style_value)));

  jinja::Dict server;
  server.set("provider", jinja::Value(ec::server_config(db).provider == "custom" ? "custom" : "gmail"));
  server.set("smtp_host", jinja::Value(stored(db, ec::SMTP_HOST_KEY)));
  // The ports are shown as the stored text, so a field left blank stays blank and does not fill
  // with a default.
  server.set("smtp_port", jinja::Value(stored(db, ec::SMTP_PORT_KEY)));
  server.set("smtp_user", jinja::Value(stored(db, ec::SMTP_USER_KEY)));
  const std::string smtp_security = stored(db, ec::SMTP_SECURITY_KEY);
  server.set("smtp_security", jinja::Value(smtp_security.empty() ? "ssl" : smtp_security));
  // Only a stored "0" unticks the box; a setting that was never stored shows as ticked.
  server.set("imap_save_sent",
             jinja::Value(db::get_setting(db, ec::IMAP_SAVE_SENT_KEY) != std::optional<std::string>("0")));
  server.set("imap_host", jinja::Value(stored(db, ec::IMAP_HOST_KEY)));
  server.set("imap_port", jinja::Value(stored(db, ec::IMAP_PORT_KEY)));
  const std::string imap_security = stored(db, ec::IMAP_SECURITY_KEY);
  server.set("imap_security", jinja::Value(imap_security.empty() ? "ssl" : imap_security));
  // A refused post's fields stand in for the stored ones once.
  if (draft.is_object() && !draft.empty()) {
    // A field that is missing from the draft or is not a string reads as "", so an incomplete
    // draft cannot throw here.
    const auto typed = [&](const char* field) {
      const auto it = draft.find(field);
      return it != draft.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    out.set("confirmation_sender_email", jinja::Value(typed("confirmation_sender_email")));
    server.set("provider", jinja::Value(typed("mail_provider") == "custom" ? "custom" : "gmail"));
    // The draft uses the names of the form fields, the template the short ones: "smtp_host" is
    // read from "mail_smtp_host".
    for (const char* field : {"smtp_host", "smtp_port", "smtp_user", "imap_host", "imap_port"})
      server.set(field, jinja::Value(typed((std::string("mail_") + field).c_str())));
    server.set("smtp_security", jinja::Value(security_of(typed("mail_smtp_security"))));
    server.set("imap_security", jinja::Value(security_of(typed("mail_imap_security"))));
    // In a draft an empty value means the box was unticked, whereas a missing setting above means
    // ticked. The two tests must not be merged.
    server.set("imap_save_sent", jinja::Value(!typed("mail_imap_save_sent").empty()));
  }
  out.set("mail_server", jinja::Value(std::move(server)));
  return out;
}

}  // namespace app::settings
