// Sending against a real SMTP server on loopback (aiosmtpd, tests/peers/):
// the message is parsed back at the peer (headers, parts, encodings,
// envelope), the login goes only over TLS, a server without STARTTLS never
// sees the password, a refused login at a Microsoft mailbox becomes the
// Microsoft message, and refused input never opens a connection.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/mail/html_text.h"
#include "app/mail/sending.h"
#include "common/test_app.h"
#include "peers/smtp_peer.h"
#include "support/encoding.h"
#include "web/context.h"

namespace {

namespace ec = app::mail::client;
namespace fs = std::filesystem;
using support::json::Value;

const char* SENDER = peers::SmtpPeer::USER;
// Contains entities, a link and umlauts, so that the text conversion, the escaping and the
// encoding of both parts all have something to get wrong.
const std::string HTML = "<p>Hallo Anna &lt;Beispiel&gt;,</p><p>Grüße <a href=\"https://x.de\">hier</a></p>";

// Fixture that calls send_mail directly, without a route. own_server() stores which listener of
// the peer to use, send() runs the mail code in an application context, and the tests then read
// back what the peer recorded.
class SmtpSending : public test_common::TestApp {
 protected:
  SmtpSending() : TestApp("norvelka-mail-smtp") {}
  static std::unique_ptr<peers::SmtpPeer> peer_;

  static void SetUpTestSuite() {
    // One listener for each behaviour under test; own_server() picks among them by name through
    // the port.
    peer_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls", "ssl", "plain", "refuse", "noauth"});
  }
  static void TearDownTestSuite() { peer_.reset(); }

  void SetUp() override {
    TestApp::SetUp();
    ::setenv(ec::TEST_CA_ENV, peer_->ca_file().c_str(), 1);
    peer_->clear();
  }
  void TearDown() override {
    ::unsetenv(ec::TEST_CA_ENV);
    TestApp::TearDown();
  }

  // The shop's own server on the peer's listener `mode`.
  void own_server(const std::string& mode, const std::string& user = "") {
    auto db = open_db();
    // "ssl" and "noauth" are reached with TLS from the start, the others with STARTTLS. For
    // "plain" this mismatch is intended: the client asks for STARTTLS from a server that does not
    // offer it. With an empty user the sender address serves as login name.
    db.execute(
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('mail_provider', 'custom'), "
        "('mail_smtp_host', 'localhost'), ('mail_smtp_port', ?), ('mail_smtp_security', ?), "
        "('mail_smtp_user', ?)",
        {std::to_string(peer_->port(mode)), mode == "ssl" || mode == "noauth" ? "ssl" : "starttls", user});
    db.commit();
  }

  void send(const std::string& sender, const std::string& to, const std::string& subject,
            const std::vector<fs::path>& attachments = {}) {
    // send_mail finds the server through the stored settings, so own_server() must have been
    // called and committed before.
    web::AppContext context(*application);
    ec::send_mail(sender, peers::SmtpPeer::PASSWORD, to, subject, HTML, attachments);
  }

  static std::vector<std::string> header_names(const Value& parsed) {
    std::vector<std::string> names;
    for (const Value& h : parsed["headers"]) names.push_back(h[0].get<std::string>());
    return names;
  }
  static std::string header_value(const Value& parsed, const std::string& name) {
    for (const Value& h : parsed["headers"])
      if (h[0] == name) return h[1].get<std::string>();
    return "";
  }
};

std::unique_ptr<peers::SmtpPeer> SmtpSending::peer_;

TEST_F(SmtpSending, StarttlsMessageParsedBackAtThePeer) {
  own_server("starttls");
  send(SENDER, "anna@example.org", "Deine Sendung ist unterwegs – Auftrag A-0007");

  const auto auths = peer_->events("auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_TRUE(auths[0]["tls"].get<bool>()) << "login before STARTTLS";
  EXPECT_EQ(auths[0]["login"], SENDER);
  EXPECT_EQ(auths[0]["password"], peers::SmtpPeer::PASSWORD) << "custom provider keeps blanks";

  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  const Value& m = messages[0];
  EXPECT_EQ(m["mail_from"], SENDER);
  EXPECT_EQ(m["rcpt_tos"], Value::array({"anna@example.org"}));
  EXPECT_TRUE(m["tls"].get<bool>());
  EXPECT_TRUE(m["authenticated"].get<bool>());

  const Value& parsed = m["parsed"];
  EXPECT_EQ(header_names(parsed),
            (std::vector<std::string>{"Content-Type", "MIME-Version", "From", "To", "Subject", "Date", "Message-ID"}));
  EXPECT_EQ(header_value(parsed, "From"), SENDER);
  EXPECT_EQ(header_value(parsed, "To"), "anna@example.org");
  EXPECT_EQ(header_value(parsed, "Subject"), "Deine Sendung ist unterwegs – Auftrag A-0007");
  // A hexadecimal id, followed by the domain of the sender address.
  EXPECT_TRUE(std::regex_match(header_value(parsed, "Message-ID"), std::regex("<[0-9a-f]+@example\\.org>")));
  EXPECT_TRUE(parsed["date_ok"].get<bool>());
  EXPECT_EQ(parsed["defects"], Value::array());

  // Index 0 is the container, followed by its two alternatives, plain text before HTML.
  const Value& parts = parsed["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["content_type"], "multipart/alternative");
  EXPECT_EQ(parts[1]["content_type"], "text/plain");
  EXPECT_EQ(parts[2]["content_type"], "text/html");
  for (int i : {1, 2}) {
    EXPECT_EQ(parts[i]["charset"], "utf-8");
    EXPECT_EQ(parts[i]["cte"], "base64");
    EXPECT_EQ(parts[i]["mime_version"], "1.0");
  }
  EXPECT_EQ(parts[1]["text"], ec::html_to_text(HTML));
  EXPECT_EQ(parts[2]["text"], HTML);

  const std::string raw = m["raw"].get<std::string>();
  // The cast matters: where char is signed, a byte such as 0xC3 would be negative and pass the
  // comparison. The dash in the subject and the umlauts in the body must therefore travel encoded.
  for (const char c : raw) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "message is not pure ASCII";
}

TEST_F(SmtpSending, ImplicitTlsWithAttachmentsAndSeparateLogin) {
  // Stores a login name that differs from the sender used below, to show that the login takes the
  // former and the envelope and From header the latter.
  own_server("ssl", SENDER);
  const fs::path dir = data_dir / "anhaenge";
  fs::create_directories(dir);
  struct Attachment {
    const char* name;
    const char* type;
  };
  // The expected type is "application/" plus the last suffix in lower case: "RECHNUNG.PDF" gives
  // application/pdf and "archiv.tar.gz" gives application/gz. A name without a suffix falls back
  // to application/octet-stream.
  const std::vector<Attachment> files = {{"RECHNUNG.PDF", "application/pdf"},
                                         {"bild.png", "application/png"},
                                         {"daten", "application/octet-stream"},
                                         {"archiv.tar.gz", "application/gz"},
                                         {"Rächnung \"Ä\".pdf", "application/pdf"}};
  std::vector<fs::path> paths;
  for (const Attachment& a : files) {
    paths.push_back(dir / a.name);
    // The content ends with a zero byte and 0xFF to prove that attachments are treated as binary.
    // The length 2 is needed, because the literal would otherwise end at the zero byte.
    test_common::write_file(paths.back(), std::string("Inhalt von ") + a.name + std::string("\0\xff", 2));
  }
  send("verkauf@example.org", "kunde@example.org", "Rechnung", paths);

  const auto auths = peer_->events("auth");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_TRUE(auths[0]["tls"].get<bool>());
  EXPECT_EQ(auths[0]["login"], SENDER) << "the stored login name, not the sender";

  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["mail_from"], "verkauf@example.org");
  const Value& parsed = messages[0]["parsed"];
  EXPECT_EQ(header_value(parsed, "From"), "verkauf@example.org");
  const Value& parts = parsed["parts"];
  // Two containers, the plain text and the HTML come first, then the five files, which makes nine
  // parts. The attachments therefore start at index 4, in the order they were passed.
  ASSERT_EQ(parts.size(), 4u + files.size());
  EXPECT_EQ(parts[0]["content_type"], "multipart/mixed");
  EXPECT_EQ(parts[1]["content_type"], "multipart/alternative");
  EXPECT_EQ(parts[2]["content_type"], "text/plain");
  EXPECT_EQ(parts[3]["content_type"], "text/html");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Value& part = parts[4 + i];
    EXPECT_EQ(part["content_type"], files[i].type) << files[i].name;
    EXPECT_EQ(part["cte"], "base64");
    EXPECT_EQ(part["disposition"], "attachment");
    // The last name contains umlauts and quotation marks, which have to survive the encoding in
    // the header.
    EXPECT_EQ(part["filename"], files[i].name);
    // Compared as base64, since the bytes are not valid UTF-8 and could not stand in a JSON text.
    EXPECT_EQ(part["bytes_b64"], support::encoding::base64(test_common::read_file(paths[i])));
  }
}

TEST_F(SmtpSending, ServerWithoutStarttlsNeverSeesThePassword) {
  own_server("plain");
  try {
    send(SENDER, "anna@example.org", "Test");
    // Reached when no exception came; FAIL then leaves the test at once.
    FAIL() << "sent without TLS";
  } catch (const ec::MailError& e) {
    EXPECT_NE(std::string(e.what()).find("STARTTLS"), std::string::npos) << e.what();
  }
  // Giving up must happen before the login, so that the password is not sent over an unencrypted
  // connection.
  EXPECT_TRUE(peer_->events("auth").empty());
  EXPECT_TRUE(peer_->messages().empty());
}

TEST_F(SmtpSending, ServerWithoutLoginGetsNoMail) {
  // This listener is reached over TLS, so the missing login is what stops the mail here, not the
  // encryption.
  own_server("noauth");
  try {
    send(SENDER, "anna@example.org", "Test");
    FAIL() << "sent without login";
  } catch (const ec::MailError& e) {
    EXPECT_NE(std::string(e.what()).find("keine Anmeldung"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(peer_->messages().empty());
}

TEST(MailLogin, GmailDropsBlanksOthersKeepThem) {
  // A copy of the Gmail settings in which just the provider differs, so the different results
  // below can depend on nothing else.
  ec::MailServerConfig custom = ec::server_config_gmail();
  custom.provider = "custom";
  EXPECT_EQ(ec::detail::_login_password(ec::server_config_gmail(), "abcd efgh  ijkl mnop"), "abcdefghijklmnop");
  // Blanks are dropped, but other white space such as a tab is kept.
  EXPECT_EQ(ec::detail::_login_password(ec::server_config_gmail(), "tab\tstays"), "tab\tstays");
  EXPECT_EQ(ec::detail::_login_password(custom, " geheim mit  Leerzeichen "), " geheim mit  Leerzeichen ");
}

TEST_F(SmtpSending, UntrustedCertificateIsRefused) {
  ::unsetenv(ec::TEST_CA_ENV);
  // With the variable from SetUp removed, the certificate authority of the peer is unknown. The
  // server is otherwise the one that works in the first test, so the failure comes from the
  // certificate check, before any login.
  own_server("starttls");
  EXPECT_THROW(send(SENDER, "anna@example.org", "Test"), ec::MailError);
  EXPECT_TRUE(peer_->events("auth").empty());
}

TEST_F(SmtpSending, RefusedLoginMapsToMicrosoftMessageOnlyForMicrosoftMailboxes) {
  own_server("refuse");
  try {
    send("shop@outlook.com", "anna@example.org", "Test");
    FAIL() << "no error";
  } catch (const ec::MicrosoftMailboxError& e) {
    EXPECT_EQ(e.what(), ec::MICROSOFT_MESSAGE);
    // The message for the user replaces the server's answer, but the cause still holds it with
    // 535, the SMTP code for a failed login.
    EXPECT_NE(e.cause().find("535"), std::string::npos) << e.cause();
  }
  try {
    send(SENDER, "anna@example.org", "Test");
    FAIL() << "no error";
  } catch (const ec::MicrosoftMailboxError&) {
    FAIL() << "not a Microsoft mailbox";
  } catch (const ec::SmtpAuthenticationError& e) {
    EXPECT_NE(std::string(e.what()).find("Anmeldung abgelehnt"), std::string::npos) << e.what();
  }
  // One login attempt for each of the two sends, so a refused login is not tried again.
  EXPECT_EQ(peer_->events("auth").size(), 2u);
  EXPECT_TRUE(peer_->messages().empty());
}

TEST_F(SmtpSending, RefusedInputOpensNoConnection) {
  own_server("starttls");
  struct Case {
    const char* name;
    std::string sender, to, subject;
  };
  const std::vector<Case> cases = {
      {"line feed in recipient", SENDER, "anna@example.org\nBcc: x@evil.test", "Test"},
      {"carriage return in subject", SENDER, "anna@example.org", "Test\r\nBcc: x@evil.test"},
      {"NUL in sender", std::string(SENDER) + std::string("\0x", 2), "anna@example.org", "Test"},
  };
  for (const Case& c : cases) {
    try {
      send(c.sender, c.to, c.subject);
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": sent";
    } catch (const ec::MailError& e) {
      EXPECT_STREQ(e.what(), ec::HEADER_BREAK_MESSAGE) << c.name;
    }
  }
  // The file was never created. Attachments have to be read before connecting, or the peer would
  // have recorded something by the next line.
  EXPECT_THROW(send(SENDER, "anna@example.org", "Test", {data_dir / "fehlt.pdf"}), ec::MailError);
  EXPECT_TRUE(peer_->events().empty());
}

TEST(MailCompose, DateAndMessageIdOfASenderWithoutAtSign) {
  // 2026-07-01 12:00:00 UTC is 14:00 in Berlin (summer time); the tests run with TZ=Europe/Berlin.
  const auto when = std::chrono::system_clock::from_time_t(1782907200);
  // The time is passed in, which makes the Date header predictable. No fixture is needed, as
  // composing the message uses neither settings nor a server.
  const std::string raw = ec::detail::_compose("shop", "a@b.de", "Betreff", "<p>x</p>", {}, when);
  EXPECT_NE(raw.find("\r\nDate: Wed, 01 Jul 2026 14:00:00 +0200\r\n"), std::string::npos) << raw;
  // Without an @ in the sender, the whole sender text takes the place of the domain.
  EXPECT_TRUE(std::regex_search(raw, std::regex("\r\nMessage-ID: <[0-9a-f]+@shop>\r\n")));
  // Position 0 makes this the first header. With no attachments the message is a
  // multipart/alternative directly, without the multipart/mixed around it.
  EXPECT_EQ(raw.rfind("Content-Type: multipart/alternative; boundary=\"", 0), 0u);
}

}  // namespace
