#pragma once
// The mail server settings: the Gmail preset or the shop's own server, the
// app password, whether mail can be sent at all, and the recognition of
// Microsoft mailboxes (which no longer accept a login with a password). Only
// reads settings; the company settings page writes them.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "support/errors.h"

namespace sql {
class Connection;
}

namespace app::mail::client {

inline constexpr std::string_view PROVIDER_KEY = "mail_provider";
inline constexpr std::string_view SMTP_HOST_KEY = "mail_smtp_host";
inline constexpr std::string_view SMTP_PORT_KEY = "mail_smtp_port";
inline constexpr std::string_view SMTP_SECURITY_KEY = "mail_smtp_security";
inline constexpr std::string_view SMTP_USER_KEY = "mail_smtp_user";
inline constexpr std::string_view IMAP_SAVE_SENT_KEY = "mail_imap_save_sent";
inline constexpr std::string_view IMAP_HOST_KEY = "mail_imap_host";
inline constexpr std::string_view IMAP_PORT_KEY = "mail_imap_port";
inline constexpr std::string_view IMAP_SECURITY_KEY = "mail_imap_security";

// The security modes with the default SMTP port of each; its keys are the
// only modes there are, for SMTP and IMAP alike.
inline constexpr std::array<std::pair<std::string_view, int>, 2> SECURITY_DEFAULT_PORT = {{
    {"ssl", 465},
    {"starttls", 587},
}};
inline constexpr std::array<std::pair<std::string_view, int>, 2> IMAP_SECURITY_DEFAULT_PORT = {{
    {"ssl", 993},
    {"starttls", 143},
}};

inline constexpr std::string_view GMAIL_HOST = "smtp.gmail.com";
inline constexpr int GMAIL_PORT = 587;
inline constexpr int IMAP_DEFAULT_PORT = 993;

// Candidate names of the IMAP sent folder, most preferred first.
inline constexpr std::array<std::string_view, 10> SENT_FOLDER_NAMES = {
    "Sent",          "Gesendet",   "Gesendete Elemente", "Gesendete Objekte", "Sent Items",
    "Sent Messages", "INBOX.Sent", "INBOX.Gesendet",     "INBOX/Sent",        "INBOX/Gesendet",
};

// Microsoft's consumer mail domains (international and German).
inline constexpr std::array<std::string_view, 7> MICROSOFT_DOMAINS = {
    "outlook.com", "hotmail.com", "live.com", "outlook.de", "hotmail.de", "live.de", "msn.com",
};

inline constexpr std::string_view MICROSOFT_MESSAGE =
    "Outlook-, Hotmail- und Microsoft-365-Postfächer werden nicht unterstützt – Microsoft erlaubt keine "
    "Anmeldung per Passwort mehr. Nimm stattdessen Gmail oder das Postfach deines Webhosters.";

// The server configuration made from the mail settings.
struct MailServerConfig {
  std::string provider;  // "gmail" or "custom"
  std::string smtp_host;
  int smtp_port = 0;
  std::string smtp_security;  // "ssl" or "starttls"
  std::string smtp_user;      // empty: the sender address is the login name
  bool imap_save_sent = false;
  std::string imap_host;
  int imap_port = 0;
  std::string imap_security;
  bool operator==(const MailServerConfig&) const = default;
};

// Raised in place of a refused login at a Microsoft mailbox, with
// MICROSOFT_MESSAGE; `cause` is the server's refusal.
class MicrosoftMailboxError : public support::UserError {
 public:
  explicit MicrosoftMailboxError(std::string cause)
      : support::UserError(std::string(MICROSOFT_MESSAGE)), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

namespace detail {
// "ssl" or "starttls": the value itself when it is exactly one of the
// modes, "ssl" for anything else.
std::string _security(const std::optional<std::string>& value);
// The port as a whole decimal number (blanks around it allowed) from 1 to
// 65535, else `default_port`.
int _port(const std::optional<std::string>& value, int default_port);
}  // namespace detail

// The Gmail preset; reads nothing.
MailServerConfig server_config_gmail();
// The configuration from the settings; database errors pass on.
MailServerConfig server_config(sql::Connection& db);

// The configuration for the mail about to be sent: the Gmail preset on a
// thread without an application context; otherwise the context's settings.
// When those cannot be read it logs the failure and throws
// std::runtime_error with "Die E-Mail-Einstellungen konnten nicht gelesen
// werden.": a password typed for the shop's own server never goes to Gmail.
MailServerConfig _current_config();

// The app password as stored; none for the own server without any host.
std::optional<std::string> mail_password(sql::Connection& db);
// The sender address and its password, when mail can be sent: both are there.
struct MailSender {
  std::string email;
  std::string password;
};
std::optional<MailSender> mail_sender(sql::Connection& db);
// Whether mail can be sent: a sender address and a password are there.
bool is_enabled(sql::Connection& db);

// Whether the host (or, failing that, the sender's domain) belongs to
// Microsoft's mail services.
bool is_microsoft_mailbox(const std::optional<std::string>& smtp_host, const std::optional<std::string>& sender_email);

}  // namespace app::mail::client
