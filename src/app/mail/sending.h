#pragma once
// The program's one way of sending a mail: one MIME message (a plain-text
// part made from the HTML, the HTML part, the attachments) built once as
// ASCII text and sent over SMTP with the shop's own account, by implicit TLS
// or STARTTLS, always with a verified certificate and host name.
//
// Errors reach the caller as exceptions whose message is a finished German
// text; the caller shows it in its own words. The sending itself writes no
// log line; only a failed copy in the sent folder is logged.
// It runs on the caller's thread and blocks it for the SMTP exchange, up to
// 15 seconds per network step, and then for the copy in the sent folder, at
// most the copy's own deadline in all (sent_copy.h), which also ends at once
// when the program stops.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <optional>

#include "app/mail/sent_copy.h"
#include "app/mail/settings.h"
#include "support/errors.h"

namespace app::mail::client {

// Environment variable naming a PEM file whose CAs mail connections trust in
// addition to the system's (the tests' own loopback server). Never a setting.
inline constexpr const char* TEST_CA_ENV = "NORVELKA_MAIL_TEST_CA";

// The file named by TEST_CA_ENV, when set.
std::optional<std::string> _test_ca_file();

inline constexpr const char* HEADER_BREAK_MESSAGE = "Adresse oder Betreff enthält einen Zeilenumbruch.";

// A mail that could not be sent; the message is shown to the user.
class MailError : public support::UserError {
 public:
  using support::UserError::UserError;
};
// The server refused the login (at a mailbox that is not Microsoft's).
class SmtpAuthenticationError : public MailError {
 public:
  using MailError::MailError;
};

namespace detail {
// The message as sent: ASCII text with CRLF line ends. `when` is the moment
// written into the Date header (in local time). Refuses CR, LF or NUL in the
// sender, recipient and subject with MailError(HEADER_BREAK_MESSAGE); an
// attachment that cannot be read throws MailError.
std::string _compose(const std::string& sender_email, const std::string& to_email, const std::string& subject,
                     const std::string& html_body, const std::vector<std::filesystem::path>& attachment_paths,
                     std::chrono::system_clock::time_point when);

// The password sent at login: Gmail shows app passwords in groups with
// blanks, so its preset drops every blank; any other server gets it unchanged.
std::string _login_password(const MailServerConfig& cfg, std::string app_password);
}  // namespace detail

// Sends one mail to one recipient (see the file comment). A refused login at
// a Microsoft mailbox raises MicrosoftMailboxError. Then files the copy in
// the sent folder (sent_copy.h): its result, or nothing when no copy is
// made. A failed copy never raises.
std::optional<SentCopyResult> send_mail(const std::string& sender_email, const std::string& app_password,
                                        const std::string& to_email, const std::string& subject,
                                        const std::string& html_body,
                                        const std::vector<std::filesystem::path>& attachment_paths = {});
// The same with one attachment.
std::optional<SentCopyResult> send_mail(const std::string& sender_email, const std::string& app_password,
                                        const std::string& to_email, const std::string& subject,
                                        const std::string& html_body, const std::filesystem::path& attachment);

}  // namespace app::mail::client
