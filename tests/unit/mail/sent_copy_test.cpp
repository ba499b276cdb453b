// The copy of a sent mail in the IMAP sent folder: the choice of the folder,
// LIST lines and mailbox quoting as tables; the copy itself against the
// scripted IMAP double (folders, failures, TLS modes, the result) and, with
// the SMTP peer, the same bytes in both places, the user's notice and the
// shipping page action.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/mail/sending.h"
#include "app/mail/sent_copy.h"
#include "common/test_app.h"
#include "peers/imap_double.h"
#include "peers/smtp_peer.h"
#include "support/encoding.h"
#include "web/context.h"

namespace {

namespace ec = app::email_client;
using support::json::Value;
using Folders = std::vector<ec::FolderEntry>;

TEST(SentFolderChoice, AttributeThenNameListThenSent) {
  struct Case {
    Folders folders;
    const char* chosen;
  } cases[] = {
      {{{"\\HasNoChildren", "Sent"}, {"\\HasNoChildren \\Sent", "Gesendete Elemente"}}, "Gesendete Elemente"},
      {{{"\\SENT", "Ausgang"}, {"\\Sent", "Gesendet"}}, "Ausgang"},
      {{{"\\Sentx", "Ausgang"}, {"", "INBOX.Sent"}, {"", "Gesendet"}}, "Gesendet"},
      {{{"", "SENT"}}, "SENT"},
      {{{"", "sent"}, {"", "Sent"}}, "Sent"},
      {{{"", "Sent"}, {"", "sent"}}, "sent"},
      {{{"", "INBOX/Gesendet"}, {"", "INBOX.Sent"}}, "INBOX.Sent"},
      {{{"", "INBOX"}, {"", "Entwürfe"}}, "Sent"},
      {{}, "Sent"},
  };
  for (const Case& c : cases) EXPECT_EQ(ec::_choose_sent_folder(c.folders), c.chosen) << c.chosen;
}

TEST(SentFolderChoice, ListLines) {
  using U = ec::ImapResponse::Untagged;
  struct Case {
    U line;
    Folders expected;
  } cases[] = {
      {{"LIST (\\HasNoChildren \\Sent) \"/\" \"Gesendete Elemente\"", {}}, {{"\\HasNoChildren \\Sent", "Gesendete Elemente"}}},
      {{"LIST () NIL INBOX", {}}, {{"", "INBOX"}}},
      {{"LIST (\\Noselect) \".\" INBOX.Sent ", {}}, {{"\\Noselect", "INBOX.Sent"}}},
      {{"LIST () \"\\\\\" \"A \\\"B\\\" \\\\ C\"", {}}, {{"", "A \"B\" \\ C"}}},
      {{"LIST (\\Sent) \"/\" {10}", "Gesendet X"}, {{"\\Sent", "Gesendet X"}}},
      {{"LIST () \"/\" Ordner\xff", {}}, {{"", "Ordner\xef\xbf\xbd"}}},
      {{"LIST () \"/\" ", {}}, {}},
      {{"LIST \\Sent \"/\" Sent", {}}, {}},
      {{"LIST () / Sent", {}}, {}},
      {{"FLAGS (\\Seen)", {}}, {}},
      {{"", {}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ec::_folders_from_list({c.line}), c.expected) << c.line.line;
}

TEST(SentFolderChoice, QuoteMailbox) {
  struct Case {
    const char* name;
    const char* quoted;
  } cases[] = {
      {"Sent", "Sent"},
      {"INBOX.Sent", "INBOX.Sent"},
      {"INBOX/Gesendet", "INBOX/Gesendet"},
      {"Gesendete Elemente", "\"Gesendete Elemente\""},
      {"A \"B\" \\ C", "\"A \\\"B\\\" \\\\ C\""},
      {"\"schon\"", "\"schon\""},
      {"a(b", "\"a(b\""},
      {"a{b", "\"a{b\""},
      {"a%", "\"a%\""},
      {"a*", "\"a*\""},
      {"a\tb", "\"a\tb\""},
      {"a\u00a0b", "\"a\u00a0b\""},
      {"Gesendete_Objekte", "Gesendete_Objekte"},
  };
  for (const Case& c : cases) EXPECT_EQ(ec::_quote_mailbox(c.name), c.quoted) << c.name;
}

TEST(SentFolderChoice, ImapDateInLocalTime) {
  // The tests run with TZ=Europe/Berlin. 2026-07-04 06:05:09 UTC is summer time in Berlin; 2026-01-03 is winter.
  EXPECT_EQ(ec::_imap_date(std::chrono::system_clock::from_time_t(1783145109)), "04-Jul-2026 08:05:09 +0200");
  EXPECT_EQ(ec::_imap_date(std::chrono::system_clock::from_time_t(1767420000)), "03-Jan-2026 07:00:00 +0100");
}

// ---------------------------------------------------------------- against the double

const char* FOLDERS = R"({"list": ["* LIST (\\HasNoChildren) \"/\" Sent",
                                   "* LIST (\\HasNoChildren \\Sent) \"/\" \"Gesendete Elemente\""]})";

class SentCopy : public ::testing::Test {
 protected:
  static std::unique_ptr<peers::ImapDouble> double_;
  static void SetUpTestSuite() {
    double_ = std::make_unique<peers::ImapDouble>(std::vector<std::string>{"ssl", "starttls", "nostarttls"});
  }
  static void TearDownTestSuite() { double_.reset(); }
  void SetUp() override {
    ::setenv(ec::TEST_CA_ENV, double_->ca_file().c_str(), 1);
    double_->clear();
    double_->script(FOLDERS);
  }
  void TearDown() override { ::unsetenv(ec::TEST_CA_ENV); }

  static ec::MailServerConfig cfg(const std::string& mode, const std::string& host = "localhost") {
    ec::MailServerConfig c;
    c.provider = "custom";
    c.imap_save_sent = true;
    c.imap_host = host;
    c.imap_port = double_->port(mode);
    c.imap_security = mode == "ssl" ? "ssl" : "starttls";
    return c;
  }
  static ec::SentCopyResult copy(const ec::MailServerConfig& c, const std::string& user = peers::ImapDouble::USER,
                                 const std::string& password = peers::ImapDouble::PASSWORD) {
    return ec::save_to_sent(c, user, password, "Subject: x\r\n\r\nHallo\r\n");
  }
};
std::unique_ptr<peers::ImapDouble> SentCopy::double_;

TEST_F(SentCopy, ImplicitTlsAndStarttlsFileTheCopyInTheSentFolder) {
  for (const std::string mode : {"ssl", "starttls"}) {
    double_->clear();
    EXPECT_EQ(copy(cfg(mode)), (ec::SentCopyResult{true, "Gesendete Elemente", ""})) << mode;
    const auto appends = double_->events("append");
    ASSERT_EQ(appends.size(), 1u) << mode;
    EXPECT_EQ(appends[0]["mailbox"], "\"Gesendete Elemente\"");
    EXPECT_EQ(appends[0]["flags"], "\\Seen");
    EXPECT_TRUE(std::regex_match(appends[0]["date"].get<std::string>(),
                                 std::regex(R"(\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d [+-]\d{4})")));
    EXPECT_EQ(appends[0]["data"], support::encoding::base64("Subject: x\r\n\r\nHallo\r\n"));
    // Every login over TLS; the exchange ends with LOGOUT.
    for (const Value& login : double_->events("login")) EXPECT_TRUE(login["tls"].get<bool>()) << mode;
    EXPECT_EQ(double_->events("command").back()["command"], "LOGOUT");
  }
  // By address, the certificate's IP entry is checked.
  EXPECT_TRUE(copy(cfg("ssl", "127.0.0.1")).ok);
}

TEST_F(SentCopy, FolderNamesAsLiteralsAndEscapes) {
  double_->script(R"({"list": ["* LIST () \"/\" \"A \\\"B\\\"\"", "* LIST () \"/\" {8}\r\nGesendet"]})");
  EXPECT_EQ(copy(cfg("ssl")).folder, "Gesendet");
  double_->clear();
  double_->script(R"({"list": ["* LIST (\\Sent) \"/\" \"A \\\"B\\\"\""]})");
  EXPECT_EQ(copy(cfg("ssl")), (ec::SentCopyResult{true, "A \"B\"", ""}));
  EXPECT_EQ(double_->events("append")[0]["mailbox"], "\"A \\\"B\\\"\"");
}

TEST_F(SentCopy, RefusalsAndFailures) {
  // LIST refused: no folders, so the copy goes to "Sent".
  double_->script(R"({"list": ["* LIST (\\Sent) \"/\" Ausgang"], "list_status": "NO kaputt"})");
  EXPECT_EQ(copy(cfg("ssl")), (ec::SentCopyResult{true, "Sent", ""}));
  // APPEND refused, with bytes that are not UTF-8 in the answer.
  double_->script(R"({"list": [], "append": {"hex": "4e4f205b5452594352454154455d204b65696e204f72646e6572ff0d0a"}})");
  const ec::SentCopyResult refused = copy(cfg("ssl"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.folder, "Sent");
  EXPECT_EQ(refused.error, "Ordner „Sent“: [TRYCREATE] Kein Ordner\xef\xbf\xbd");
  // A wrong password: no folder, the server's text.
  double_->script(FOLDERS);
  EXPECT_EQ(copy(cfg("ssl"), peers::ImapDouble::USER, "falsch"),
            (ec::SentCopyResult{false, "", "[AUTHENTICATIONFAILED] Anmeldung fehlgeschlagen"}));
  // No STARTTLS: the password never leaves.
  double_->clear();
  const ec::SentCopyResult plain = copy(cfg("nostarttls"));
  EXPECT_FALSE(plain.ok);
  EXPECT_EQ(plain.folder, "");
  EXPECT_NE(plain.error.find("STARTTLS"), std::string::npos) << plain.error;
  EXPECT_TRUE(double_->events("login").empty());
  // A certificate not trusted: refused before the login.
  ::unsetenv(ec::TEST_CA_ENV);
  double_->clear();
  const ec::SentCopyResult untrusted = copy(cfg("ssl"));
  EXPECT_FALSE(untrusted.ok);
  EXPECT_NE(untrusted.error.find("Zertifikat"), std::string::npos) << untrusted.error;
  EXPECT_TRUE(double_->events("login").empty());
  // Nobody listening.
  ec::MailServerConfig closed = cfg("ssl");
  closed.imap_port = peers::ImapDouble::free_port();
  const ec::SentCopyResult nobody = copy(closed);
  EXPECT_FALSE(nobody.ok);
  EXPECT_EQ(nobody.folder, "");
  EXPECT_FALSE(nobody.error.empty());
}

TEST_F(SentCopy, LoginWithLiteralsForEightBitText) {
  EXPECT_FALSE(copy(cfg("ssl"), "anna.müller@example.org", "pass\"wort\\ü").ok);
  const auto logins = double_->events("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["user"], "anna.müller@example.org");
  EXPECT_EQ(logins[0]["password"], "pass\"wort\\ü");
  double_->clear();
  EXPECT_FALSE(copy(cfg("ssl"), "a\"b\\c", "x").ok);
  EXPECT_EQ(double_->events("login")[0]["user"], "a\"b\\c");
}

}  // namespace
