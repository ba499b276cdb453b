// The mail server settings as tables: provider, hosts, ports, security
// modes, copy switch, password and readiness; the Microsoft mailbox
// recognition; and which configuration a mail about to be sent gets.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/mail/settings.h"
#include "common/log_catcher.h"
#include "common/test_app.h"
#include "sql/connection.h"
#include "web/context.h"

namespace {

using namespace app::mail::client;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Each test gets a fresh database in memory that holds nothing but the settings table, so no
// application is needed to read the configuration.
class MailSettings : public ::testing::Test {
 protected:
  sql::Connection db{":memory:"};
  void SetUp() override { db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)"); }
  // Replaces the whole table, so a key from one case cannot leak into the next. The plain INSERT
  // makes a key listed twice within a case fail on the primary key.
  void store(const Settings& values) {
    db.execute("DELETE FROM settings");
    for (const auto& [k, v] : values) db.execute("INSERT INTO settings (key, value) VALUES (?, ?)", {k, v});
    db.commit();
  }
};

// Fills the structure by position, so the parameters have to keep the order of its fields. Two
// neighbouring strings swapped by mistake would still compile.
MailServerConfig custom(std::string smtp_host, int smtp_port, std::string smtp_security, std::string smtp_user,
                        bool save, std::string imap_host, int imap_port, std::string imap_security) {
  return MailServerConfig{"custom", smtp_host, smtp_port, smtp_security, smtp_user,
                          save,     imap_host, imap_port, imap_security};
}

TEST_F(MailSettings, ServerConfigFromStoredValues) {
  const MailServerConfig gmail = server_config_gmail();
  // The IMAP part of the Gmail configuration is filled in as well, with port 993 and ssl, but it
  // has no host and the copy is switched off.
  EXPECT_EQ(gmail, (MailServerConfig{"gmail", "smtp.gmail.com", 587, "starttls", "", false, "", 993, "ssl"}));
  struct Case {
    const char* name;
    Settings stored;
    MailServerConfig expected;
  };
  // The provider has to be exactly "custom"; other case or a trailing blank means Gmail, and then
  // the keys of the own server are ignored. For an own server a missing host is taken from the
  // other protocol, and hosts and login are trimmed. A missing port follows from the security
  // mode: 587 and 143 for starttls, 465 and 993 for ssl.
  const std::vector<Case> cases = {
      {"nothing stored", {}, gmail},
      {"provider in other case", {{"mail_provider", "Custom"}, {"mail_smtp_host", "mail.x.de"}}, gmail},
      {"provider with a blank", {{"mail_provider", "custom "}, {"mail_smtp_host", "mail.x.de"}}, gmail},
      {"gmail ignores own-server keys",
       {{"mail_provider", "gmail"}, {"mail_smtp_host", "mail.x.de"}, {"mail_imap_save_sent", "1"}},
       gmail},
      {"starttls without port",
       {{"mail_provider", "custom"},
        {"mail_smtp_host", "mail.x.de"},
        {"mail_smtp_security", "starttls"},
        {"mail_imap_security", "starttls"}},
       custom("mail.x.de", 587, "starttls", "", false, "mail.x.de", 143, "starttls")},
      {"ssl without port, imap security missing",
       {{"mail_provider", "custom"}, {"mail_smtp_host", "mail.x.de"}, {"mail_smtp_security", "ssl"}},
       custom("mail.x.de", 465, "ssl", "", false, "mail.x.de", 993, "ssl")},
      {"security in capitals is ssl",
       {{"mail_provider", "custom"},
        {"mail_smtp_host", "h"},
        {"mail_smtp_security", "STARTTLS"},
        {"mail_imap_security", "tls"}},
       custom("h", 465, "ssl", "", false, "h", 993, "ssl")},
      {"only the imap host, trimmed",
       {{"mail_provider", "custom"}, {"mail_imap_host", "  imap.x.de \t"}},
       custom("imap.x.de", 465, "ssl", "", false, "imap.x.de", 993, "ssl")},
      {"both hosts trimmed, login trimmed, copy on",
       {{"mail_provider", "custom"},
        {"mail_smtp_host", " smtp.x.de "},
        {"mail_imap_host", " imap.x.de "},
        {"mail_smtp_user", "  login@x.de "},
        {"mail_imap_save_sent", "1"}},
       custom("smtp.x.de", 465, "ssl", "login@x.de", true, "imap.x.de", 993, "ssl")},
      {"ports stored",
       {{"mail_provider", "custom"},
        {"mail_smtp_host", "h"},
        {"mail_smtp_port", " 2525 "},
        {"mail_imap_port", "65535"}},
       custom("h", 2525, "ssl", "", false, "h", 65535, "ssl")},
  };
  for (const Case& c : cases) {
    store(c.stored);
    // Compares the complete structure, so a case also fails when a field it does not mention
    // changes.
    EXPECT_EQ(server_config(db), c.expected) << c.name;
  }
}

// The default is 7 because no other row yields it, so a 7 can only mean that the stored text was
// rejected. Blanks around the number and a plus sign are accepted. The range is 1 to 65535, and a
// number too long for an integer gives the default instead of an exception.
TEST(MailPort, WholeNumbersInRangeElseDefault) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {"587", 587},      {" 25 ", 25},
      {"+465", 465},     {"65535", 65535},
      {"1", 1},          {"0", 7},
      {"65536", 7},      {"-25", 7},
      {"25.0", 7},       {"abc", 7},
      {"", 7},           {"   ", 7},
      {std::nullopt, 7}, {"99999999999999999999999", 7},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(detail::_port(value, 7), expected) << value.value_or("<none>");
}

// Anything but the exact word "starttls" means ssl, so a misspelt or missing value leads to TLS
// from the start and not to a weaker mode.
TEST(MailSecurity, OnlyTheExactModes) {
  EXPECT_EQ(detail::_security("starttls"), "starttls");
  EXPECT_EQ(detail::_security("ssl"), "ssl");
  for (const std::optional<std::string>& other :
       {std::optional<std::string>("STARTTLS"), std::optional<std::string>(" starttls"), std::optional<std::string>(""),
        std::optional<std::string>()})
    EXPECT_EQ(detail::_security(other), "ssl");
}

TEST(MailSecurity, CopySwitchOnlyForOne) {
  sql::Connection db(":memory:");
  db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
  // An own server is needed here: under Gmail the switch is ignored, and the loop would pass
  // without testing anything.
  db.execute("INSERT INTO settings VALUES ('mail_provider', 'custom'), ('mail_smtp_host', 'h')");
  // Unlike hosts and ports, the switch is not trimmed, so " 1" leaves it off just as "true" does.
  for (const char* value : {"true", "yes", "on", "0", " 1", ""}) {
    db.execute("INSERT OR REPLACE INTO settings VALUES ('mail_imap_save_sent', ?)", {value});
    EXPECT_FALSE(server_config(db).imap_save_sent) << value;
  }
}

TEST_F(MailSettings, PasswordAndReadiness) {
  struct Case {
    const char* name;
    Settings stored;
    std::optional<std::string> password;
    bool enabled;
  };
  // Ready means that there is a sender and a password that is not empty. A sender of blanks counts
  // as present. An empty password is returned as "" and not as missing, but is not enough. An own
  // server without hosts hides even a stored password, while a single host, here the one for IMAP,
  // makes it available again.
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, false},
      {"password without sender", {{"confirmation_sender_app_password", "pw"}}, "pw", false},
      {"gmail with both",
       {{"confirmation_sender_email", "a@b.de"}, {"confirmation_sender_app_password", "ab cd"}},
       "ab cd",
       true},
      {"blank sender counts as present",
       {{"confirmation_sender_email", "  "}, {"confirmation_sender_app_password", "pw"}},
       "pw",
       true},
      {"empty password",
       {{"confirmation_sender_email", "a@b.de"}, {"confirmation_sender_app_password", ""}},
       "",
       false},
      {"own server without hosts",
       {{"mail_provider", "custom"},
        {"confirmation_sender_email", "a@b.de"},
        {"confirmation_sender_app_password", "pw"}},
       std::nullopt,
       false},
      {"own server with only imap host",
       {{"mail_provider", "custom"},
        {"mail_imap_host", "imap.b.de"},
        {"confirmation_sender_email", "a@b.de"},
        {"confirmation_sender_app_password", "pw"}},
       "pw",
       true},
      {"switched back to gmail",
       {{"mail_provider", "gmail"},
        {"confirmation_sender_email", "a@b.de"},
        {"confirmation_sender_app_password", "pw"}},
       "pw",
       true},
  };
  // Both functions are checked on the same stored values, since is_enabled must not report ready
  // where mail_password has nothing to offer.
  for (const Case& c : cases) {
    store(c.stored);
    EXPECT_EQ(mail_password(db), c.password) << c.name;
    EXPECT_EQ(is_enabled(db), c.enabled) << c.name;
  }
}

TEST(MicrosoftMailbox, HostOrSenderDomain) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt host;
    Opt sender;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"smtp.office365.com", "shop@firma.de", true},
      {"  SMTP-MAIL.OUTLOOK.COM ", "shop@firma.de", true},
      {"outlook.com", "", true},
      {"mx.eu.hotmail.com", std::nullopt, true},
      {"live.com", std::nullopt, true},
      {"outlook.com.example.org", "shop@firma.de", false},
      {"myoutlook.com", "shop@firma.de", false},
      {"outlook.de", "shop@firma.de", false},  // consumer domain, but no host domain
      {"mail.firma.de", "shop@HOTMAIL.DE", true},
      {"mail.firma.de", "shop@msn.com", true},
      {"mail.firma.de", "a@b@Live.De", true},
      {"mail.firma.de", "shop@outlook.com ", false},  // no trimming of the sender
      {"smtp.office365.com", "shop@outlook.com ", true},
      {"mail.firma.de", "outlook.com", true},  // no at sign: the whole text
      {"mail.firma.de", "shop@office365.com", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_microsoft_mailbox(c.host, c.sender), c.expected)
        << c.host.value_or("<none>") << " / " << c.sender.value_or("<none>");
}

TEST(MicrosoftMailbox, MessageText) {
  // The text is compared word for word, including the dash and the umlauts, so a change to the
  // wording has to be made here too.
  EXPECT_EQ(MICROSOFT_MESSAGE,
            "Outlook-, Hotmail- und Microsoft-365-Postfächer werden nicht unterstützt – Microsoft erlaubt keine "
            "Anmeldung per Passwort mehr. Nimm stattdessen Gmail oder das Postfach deines Webhosters.");
}

// Uses the full test application, because _current_config finds its database through the
// application context and not through a parameter.
class CurrentConfig : public test_common::TestApp {
 protected:
  CurrentConfig() : TestApp("norvelka-mail-config") {}
};

TEST_F(CurrentConfig, ThreadWithoutContextGetsGmailContextGetsItsSettings) {
  {
    // The connection lives in its own block and is closed before the configuration is read; the
    // commit makes the two rows visible to the application.
    auto db = open_db();
    db.execute("INSERT INTO settings (key, value) VALUES ('mail_provider', 'custom'), ('mail_smtp_host', 'mail.x.de')");
    db.commit();
  }
  // The own server is already stored at this point. Gmail comes back all the same, because without
  // a context there is no database to ask.
  EXPECT_EQ(_current_config(), server_config_gmail());
  // From here to the end of the test this thread has a context, and the same call now returns the
  // stored host.
  web::AppContext scope(*application);
  EXPECT_EQ(_current_config().smtp_host, "mail.x.de");
}

TEST_F(CurrentConfig, UnreadableSettingsFailInsteadOfFallingBackToGmail) {
  test_common::LogCatcher log;
  web::AppContext scope(*application);
  // Takes the table away through the context's own connection, the one that _current_config is
  // going to read from.
  app::db::get_db().execute("DROP TABLE settings");
  try {
    _current_config();
    // Reached when nothing was thrown. FAIL records the failure and returns from the test, so the
    // log check below is then skipped.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The exception carries a text meant for the user. A silent fallback to Gmail would instead
    // send the mail through a server the user did not choose.
    EXPECT_STREQ(e.what(), "Die E-Mail-Einstellungen konnten nicht gelesen werden.");
  }
  // The failure must also appear in the log, exactly once, so that the cause can be found behind
  // the general message.
  EXPECT_EQ(log.count("ERROR app.email_client: Mail-Einstellungen nicht lesbar"), 1);
}

}  // namespace
