/*
 * Turns the stored mail settings into a MailServerConfig and answers from it whether mail can be
 * sent. server_config does the reading; mail_password asks it for the provider and host,
 * mail_sender adds the sender address, and is_enabled only tests whether mail_sender found both,
 * so the answers agree. _current_config serves the sending itself and picks its source by whether
 * the thread has an application context. No configuration is kept between calls, so a changed
 * setting counts at the next call.
 */
#include "app/mail/settings.h"

#include <algorithm>

#include "app/db/connection.h"
#include "app/db/settings.h"
#include "support/log.h"
#include "support/numbers.h"
#include "support/regex.h"
#include "support/text.h"
#include "web/context.h"

namespace app::mail::client {
using detail::_port;
using detail::_security;

namespace {

std::string trimmed(const std::optional<std::string>& value) {
  return std::string(support::text::strip(value.value_or("")));
}

// The callers pass a mode that _security has already reduced to "ssl" or "starttls", and both
// tables hold these two keys. "starttls" thus gives 587 from the SMTP table and 143 from the IMAP
// one; an unknown mode would get the first row's port.
template <std::size_t N>
int port_of(const std::array<std::pair<std::string_view, int>, N>& table, std::string_view mode) {
  for (const auto& [key, port] : table)
    if (key == mode) return port;
  return table.front().second;
}

}  // namespace

namespace detail {
std::string _security(const std::optional<std::string>& value) {
  if (value) {
    for (const auto& [key, port] : SECURITY_DEFAULT_PORT)
      if (key == *value) return *value;
  }
  return "ssl";
}

int _port(const std::optional<std::string>& value, int default_port) {
  const std::optional<std::int64_t> number = support::parse_int(support::text::strip(value.value_or("")));
  // Checked on the 64-bit number, before the cast to int could cut it: 65535 passes, 0 and 65536
  // give default_port.
  if (!number || *number <= 0 || *number >= 65536) return default_port;
  return static_cast<int>(*number);
}
}  // namespace detail

MailServerConfig server_config_gmail() {
  MailServerConfig cfg;
  cfg.provider = "gmail";
  cfg.smtp_host = std::string(GMAIL_HOST);
  cfg.smtp_port = GMAIL_PORT;
  cfg.smtp_security = "starttls";
  cfg.imap_save_sent = false;
  cfg.imap_port = IMAP_DEFAULT_PORT;
  cfg.imap_security = "ssl";
  return cfg;
}

MailServerConfig server_config(sql::Connection& db) {
  // A missing row compares unequal to "custom" just as any other text does, so Gmail is the
  // default and the server keys are then not read at all.
  if (db::get_setting(db, PROVIDER_KEY) != std::optional<std::string>("custom")) return server_config_gmail();
  MailServerConfig cfg;
  cfg.provider = "custom";
  // The modes come before the ports, whose defaults depend on them: IMAP with "starttls" and no
  // usable port stored gets 143.
  cfg.smtp_security = _security(db::get_setting(db, SMTP_SECURITY_KEY));
  cfg.imap_security = _security(db::get_setting(db, IMAP_SECURITY_KEY));
  const std::string smtp_host = trimmed(db::get_setting(db, SMTP_HOST_KEY));
  const std::string imap_host = trimmed(db::get_setting(db, IMAP_HOST_KEY));
  // Either host stands in for the other. With only an IMAP host stored, both fields hold it; with
  // neither, both stay empty.
  cfg.smtp_host = smtp_host.empty() ? imap_host : smtp_host;
  cfg.imap_host = imap_host.empty() ? smtp_host : imap_host;
  cfg.smtp_port = _port(db::get_setting(db, SMTP_PORT_KEY), port_of(SECURITY_DEFAULT_PORT, cfg.smtp_security));
  cfg.imap_port = _port(db::get_setting(db, IMAP_PORT_KEY), port_of(IMAP_SECURITY_DEFAULT_PORT, cfg.imap_security));
  cfg.smtp_user = trimmed(db::get_setting(db, SMTP_USER_KEY));
  cfg.imap_save_sent = db::get_setting(db, IMAP_SAVE_SENT_KEY) == std::optional<std::string>("1");
  return cfg;
}

MailServerConfig _current_config() {
  if (!web::has_app_context()) return server_config_gmail();
  try {
    // get_db is inside the try as well, so a failed connection ends in the same error as a failed
    // read.
    return server_config(db::get_db());
  } catch (const std::exception&) {
    support::log::get_logger("app.email_client")
        .exception("Mail-Einstellungen nicht lesbar - E-Mail wird nicht gesendet");
    throw std::runtime_error("Die E-Mail-Einstellungen konnten nicht gelesen werden.");
  }
}

std::optional<std::string> mail_password(sql::Connection& db) {
  const MailServerConfig cfg = server_config(db);
  // server_config fills an empty SMTP host from the IMAP host, so an empty one here means that
  // neither is set.
  if (cfg.provider == "custom" && cfg.smtp_host.empty()) return std::nullopt;
  return db::get_setting(db, settings::CONFIRMATION_SENDER_APP_PASSWORD_KEY);
}

std::optional<MailSender> mail_sender(sql::Connection& db) {
  const std::optional<std::string> sender = db::get_setting(db, settings::CONFIRMATION_SENDER_EMAIL_KEY);
  if (!sender || sender->empty()) return std::nullopt;
  const std::optional<std::string> password = mail_password(db);
  // An empty password counts as none, so a returned MailSender has text in both fields.
  if (!password || password->empty()) return std::nullopt;
  return MailSender{*sender, *password};
}

bool is_enabled(sql::Connection& db) {
  return mail_sender(db).has_value();
}

bool is_microsoft_mailbox(const std::optional<std::string>& smtp_host, const std::optional<std::string>& sender_email) {
  // The domain must start the host or follow a dot, and must end it: "smtp.office365.com" matches,
  // "myoutlook.com" does not. Case is ignored.
  static const support::Regex microsoft_host(R"((?i)(?:^|\.)(?:office365\.com|outlook\.com|hotmail\.com|live\.com)$)");
  if (microsoft_host.search(support::text::strip(smtp_host.value_or("")))) return true;
  const std::string sender = sender_email.value_or("");
  // Without an "@" the whole text is taken as the domain. The lowered domain must equal a list
  // entry, so a subdomain does not count here, unlike in the host test.
  const std::size_t at = sender.rfind('@');
  const std::string domain = support::text::lower(at == std::string::npos ? sender : sender.substr(at + 1));
  return std::find(MICROSOFT_DOMAINS.begin(), MICROSOFT_DOMAINS.end(), domain) != MICROSOFT_DOMAINS.end();
}

}  // namespace app::mail::client
