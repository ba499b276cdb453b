// The copy of a sent mail in the IMAP sent folder: the choice of the folder,
// LIST lines and mailbox quoting as tables; the copy itself against the
// scripted IMAP double (folders, failures, TLS modes, the result) and, with
// the SMTP peer, the same bytes in both places, the user's notice and the
// shipping page action.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/db/connection.h"
#include "app/mail/sending.h"
#include "app/mail/sent_copy.h"
#include "common/test_app.h"
#include "peers/dovecot_peer.h"
#include "peers/imap_double.h"
#include "peers/smtp_peer.h"
#include "sql/connection.h"
#include "support/encoding.h"
#include "support/stop_signal.h"
#include "web/context.h"

namespace {

namespace ec = app::mail::client;
using support::json::Value;
using Folders = std::vector<ec::FolderEntry>;

// The outcome of a copy as one text, so that a failure shows what happened.
std::string filed(const std::string& folder) {
  return "abgelegt in " + folder;
}
// Takes the reason without the folder. When the folder was already chosen, the caller writes the
// "Ordner „…“: " part into the reason, because that prefix belongs to the error text itself.
std::string not_filed(const std::string& reason) {
  return "nicht abgelegt: " + reason;
}
// Success and failure become one comparable string, so a test that expects a folder prints the
// server's reason when the copy failed, and no test has to call value() on a failed result.
std::string shown(const ec::SentCopyResult& r) {
  return r ? filed(r.value()) : not_filed(r.error());
}
// An empty optional means that no copy was attempted, which is a different outcome from a failed
// one and so gets its own text.
std::string shown(const std::optional<ec::SentCopyResult>& r) {
  return r ? shown(*r) : "keine Kopie";
}
// A failure names the folder once one was chosen; before that it is the bare reason.
bool names_a_folder(const ec::SentCopyResult& failed) {
  // rfind with start position 0 can match at the very beginning or nowhere, which makes this a
  // prefix test. It reads error(), so the result passed in must be a failure.
  return failed.error().rfind("Ordner „", 0) == 0;
}

// The \Sent attribute beats any name and is compared as a whole word without regard to case:
// "\SENT" counts, "\Sentx" does not. Without it, known names decide, also ignoring case, and the
// server's own spelling is returned. Of two names that differ only in case the later one wins, so
// {"sent", "Sent"} gives "Sent" and the reverse order gives "sent". If nothing matches, the result
// is "Sent", even though the server did not list it.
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
  for (const Case& c : cases) EXPECT_EQ(ec::detail::_choose_sent_folder(c.folders), c.chosen) << c.chosen;
}

// Each row holds one untagged response, made of its line and the literal that followed it. With
// "{10}" the name comes from the literal, here the ten bytes of "Gesendet X". A NIL or escaped
// delimiter is accepted, a blank after the name is dropped, and the byte 0xff turns into U+FFFD. A
// LIST line without a name, without parentheses around the attributes or with an unquoted
// delimiter gives no entry, and neither does another kind of response. \Noselect folders stay in
// the result.
TEST(SentFolderChoice, ListLines) {
  using U = ec::ImapResponse::Untagged;
  struct Case {
    U line;
    Folders expected;
  } cases[] = {
      {{"LIST (\\HasNoChildren \\Sent) \"/\" \"Gesendete Elemente\"", {}},
       {{"\\HasNoChildren \\Sent", "Gesendete Elemente"}}},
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
  for (const Case& c : cases) EXPECT_EQ(ec::detail::_folders_from_list({c.line}), c.expected) << c.line.line;
}

// Plain names go out as they are, dots, slashes and underscores included. A blank, tab, no-break
// space, parenthesis, brace, wildcard, quote or backslash forces quotes, and inside them quotes
// and backslashes get a backslash in front. A name that already begins and ends with a quote
// passes unchanged, so it is not quoted twice.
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
  for (const Case& c : cases) EXPECT_EQ(ec::detail::_quote_mailbox(c.name), c.quoted) << c.name;
}

TEST(SentFolderChoice, ImapDateInLocalTime) {
  // The tests run with TZ=Europe/Berlin. 2026-07-04 06:05:09 UTC is summer time in Berlin; 2026-01-03 is winter.
  EXPECT_EQ(ec::detail::_imap_date(std::chrono::system_clock::from_time_t(1783145109)), "04-Jul-2026 08:05:09 +0200");
  // 1767420000 is 06:00:00 UTC, so the expected 07:00:00 +0100 checks the shifted clock and the
  // written offset together. The pair of dates would catch an offset fixed for the whole year.
  EXPECT_EQ(ec::detail::_imap_date(std::chrono::system_clock::from_time_t(1767420000)), "03-Jan-2026 07:00:00 +0100");
}

// ---------------------------------------------------------------- against the double

const char* FOLDERS = R"({"list": ["* LIST (\\HasNoChildren) \"/\" Sent",
                                   "* LIST (\\HasNoChildren \\Sent) \"/\" \"Gesendete Elemente\""]})";

// One double serves all tests of this fixture and is brought back to the same state before each of
// them. The tests therefore share its ports and certificate, but must not rely on events or
// scripts left by an earlier test.
class SentCopy : public ::testing::Test {
 protected:
  static std::unique_ptr<peers::ImapDouble> double_;
  static void SetUpTestSuite() {
    // The names given here are the keys for port(): one listener with TLS from the first byte, one
    // that offers STARTTLS and one that does not.
    double_ = std::make_unique<peers::ImapDouble>(std::vector<std::string>{"ssl", "starttls", "nostarttls"});
  }
  static void TearDownTestSuite() { double_.reset(); }
  void SetUp() override {
    ::setenv(ec::TEST_CA_ENV, double_->ca_file().c_str(), 1);
    // Events recorded by the previous test go first; otherwise counts such as "exactly one append"
    // would include them. FOLDERS is then the default answer to LIST, and tests that need another
    // one script it themselves.
    double_->clear();
    double_->script(FOLDERS);
  }
  // The environment belongs to the whole process, so the test CA would otherwise stay in force for
  // tests of other fixtures.
  void TearDown() override { ::unsetenv(ec::TEST_CA_ENV); }

  // Builds the settings of an own server that points at the double. The port is looked up by mode,
  // because each mode has its own listener.
  static ec::MailServerConfig cfg(const std::string& mode, const std::string& host = "localhost") {
    ec::MailServerConfig c;
    c.provider = "custom";
    c.imap_save_sent = true;
    c.imap_host = host;
    c.imap_port = double_->port(mode);
    // "nostarttls" also maps to "starttls": the client insists on STARTTLS while the server does
    // not offer it, which is the refusal that RefusalsAndFailures checks.
    c.imap_security = mode == "ssl" ? "ssl" : "starttls";
    return c;
  }
  // Files one fixed small message with the default limits. Tests of time limits or the stop signal
  // call save_to_sent themselves, since they have to pass their own CopyLimits.
  static ec::SentCopyResult copy(const ec::MailServerConfig& c, const std::string& user = peers::ImapDouble::USER,
                                 const std::string& password = peers::ImapDouble::PASSWORD) {
    return ec::save_to_sent(c, user, password, "Subject: x\r\n\r\nHallo\r\n");
  }
};
// A static member that is not inline needs this definition outside the class; without it the test
// program does not link.
std::unique_ptr<peers::ImapDouble> SentCopy::double_;

TEST_F(SentCopy, ImplicitTlsAndStarttlsFileTheCopyInTheSentFolder) {
  for (const std::string mode : {"ssl", "starttls"}) {
    // Drops the events of the previous mode but not the script, so the second round still sees
    // FOLDERS and counts its own append alone.
    double_->clear();
    EXPECT_EQ(shown(copy(cfg(mode))), filed("Gesendete Elemente")) << mode;
    const auto appends = double_->events("append");
    // Has to be an ASSERT: the lines below read appends[0], which does not exist if nothing was
    // filed.
    ASSERT_EQ(appends.size(), 1u) << mode;
    // The mailbox is recorded as it was written on the wire, with the quotes that the blank in the
    // name makes necessary.
    EXPECT_EQ(appends[0]["mailbox"], "\"Gesendete Elemente\"");
    EXPECT_EQ(appends[0]["flags"], "\\Seen");
    EXPECT_TRUE(std::regex_match(appends[0]["date"].get<std::string>(),
                                 std::regex(R"(\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d [+-]\d{4})")));
    // The double hands over the message data in base64, so the expected bytes are encoded as well.
    // This compares line ends and the blank line exactly.
    EXPECT_EQ(appends[0]["data"], support::encoding::base64("Subject: x\r\n\r\nHallo\r\n"));
    // Every login over TLS; the exchange ends with LOGOUT.
    for (const Value& login : double_->events("login")) EXPECT_TRUE(login["tls"].get<bool>()) << mode;
    EXPECT_EQ(double_->events("command").back()["command"], "LOGOUT");
  }
  // By address, the certificate's IP entry is checked.
  EXPECT_TRUE(copy(cfg("ssl", "127.0.0.1")).ok());
}

TEST_F(SentCopy, FolderNamesAsLiteralsAndEscapes) {
  // The second entry sends its name as a literal: {8} announces the eight bytes of "Gesendet"
  // after the line break. Neither folder has the \Sent attribute, so the literal has to be read
  // correctly for the name list to find it.
  double_->script(R"({"list": ["* LIST () \"/\" \"A \\\"B\\\"\"", "* LIST () \"/\" {8}\r\nGesendet"]})");
  EXPECT_EQ(copy(cfg("ssl")).value(), "Gesendet");
  double_->clear();
  double_->script(R"({"list": ["* LIST (\\Sent) \"/\" \"A \\\"B\\\"\""]})");
  EXPECT_EQ(shown(copy(cfg("ssl"))), filed("A \"B\""));
  // The name was unescaped when it was read from LIST, as the result above shows, and is escaped
  // again for APPEND. The two steps must undo each other, or the copy would go to a folder the
  // server does not know.
  EXPECT_EQ(double_->events("append")[0]["mailbox"], "\"A \\\"B\\\"\"");
}

TEST_F(SentCopy, RefusalsAndFailures) {
  // LIST refused: no folders, so the copy goes to "Sent".
  double_->script(R"({"list": ["* LIST (\\Sent) \"/\" Ausgang"], "list_status": "NO kaputt"})");
  // The \Sent line for "Ausgang" did arrive, but the command ended with NO, so its lines are
  // discarded instead of being used as a partial list.
  EXPECT_EQ(shown(copy(cfg("ssl"))), filed("Sent"));
  // APPEND refused, with bytes that are not UTF-8 in the answer.
  double_->script(R"({"list": [], "append": {"hex": "4e4f205b5452594352454154455d204b65696e204f72646e6572ff0d0a"}})");
  // The script gives the answer in hex because a JSON string cannot carry a lone invalid byte.
  const ec::SentCopyResult refused = copy(cfg("ssl"));
  EXPECT_FALSE(refused.ok());
  // Three things happen to the answer: the status word NO is dropped, the response code in
  // brackets stays, and the invalid byte becomes U+FFFD so that the text can be stored and shown.
  // The prefix is there because the folder had been chosen before APPEND.
  EXPECT_EQ(refused.error(), "Ordner „Sent“: [TRYCREATE] Kein Ordner\xef\xbf\xbd");
  // A wrong password: no folder, the server's text.
  double_->script(FOLDERS);
  // The login comes before LIST, so at this point no folder is known and the reason stands without
  // the prefix.
  EXPECT_EQ(shown(copy(cfg("ssl"), peers::ImapDouble::USER, "falsch")),
            not_filed("[AUTHENTICATIONFAILED] Anmeldung fehlgeschlagen"));
  // No STARTTLS: the password never leaves.
  double_->clear();
  const ec::SentCopyResult plain = copy(cfg("nostarttls"));
  EXPECT_FALSE(plain.ok());
  EXPECT_FALSE(names_a_folder(plain));
  EXPECT_NE(plain.error().find("STARTTLS"), std::string::npos) << plain.error();
  // No login event means that neither user name nor password was sent over the unencrypted
  // connection.
  EXPECT_TRUE(double_->events("login").empty());
  // A certificate not trusted: refused before the login.
  ::unsetenv(ec::TEST_CA_ENV);
  // The failed login from above would still be on record and make the check for an empty login
  // list fail.
  double_->clear();
  const ec::SentCopyResult untrusted = copy(cfg("ssl"));
  EXPECT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("Zertifikat"), std::string::npos) << untrusted.error();
  EXPECT_TRUE(double_->events("login").empty());
  // Nobody listening.
  ec::MailServerConfig closed = cfg("ssl");
  // Replaces the double's port with one that nobody serves, so that the connection itself fails,
  // earlier than TLS or login.
  closed.imap_port = test_common::free_port();
  const ec::SentCopyResult nobody = copy(closed);
  EXPECT_FALSE(nobody.ok());
  EXPECT_FALSE(names_a_folder(nobody));
  EXPECT_FALSE(nobody.error().empty());
}

// A server that trickles, floods or announces a literal beyond anything the
// copy reads ends the copy as failed, long before a slow read would; the
// trickling greeting alone would take some seconds and then succeed.
TEST_F(SentCopy, TricklingOrFloodingServersEndTheCopy) {
  // The literal is announced but none of its bytes are scripted. The copy has to give up on the
  // announced size alone; waiting for the data would end with the timeout text instead.
  const std::string list_literal = R"({"list": ["* LIST () \"/\" {999999999}"]})";
  struct Case {
    std::string script;
    // The limit for the copy as a whole. The trickling server has to run into it, while the three
    // others must be stopped by the size of the answer before it expires, which their different
    // reason proves.
    std::chrono::milliseconds whole;
    const char* reason;
  } cases[] = {
      {R"({"greeting": 0.3})", std::chrono::milliseconds(1500), " hat nicht rechtzeitig geantwortet."},
      {R"({"list_flood": "line"})", std::chrono::seconds(3), " hat eine zu lange Antwort gesendet."},
      {R"({"list_flood": "lines"})", std::chrono::seconds(3), " hat eine zu lange Antwort gesendet."},
      {list_literal, std::chrono::seconds(3), " hat eine zu lange Antwort gesendet."},
  };
  for (const Case& c : cases) {
    double_->script(c.script);
    ec::CopyLimits limits;
    limits.whole = c.whole;
    // Far above the limit for the whole copy, so a single wait cannot be what ends it. A server
    // that keeps sending a little would never exceed a limit per wait anyway.
    limits.each_wait = std::chrono::seconds(60);
    const ec::SentCopyResult r = ec::save_to_sent(cfg("ssl"), peers::ImapDouble::USER, peers::ImapDouble::PASSWORD,
                                                  "Subject: x\r\n\r\nHallo\r\n", limits);
    // The whole text is compared, host and port included. There is no folder prefix, because each
    // of these servers fails in the greeting or in LIST, before a folder is chosen.
    EXPECT_EQ(shown(r), not_filed("Der IMAP-Server localhost:" + std::to_string(double_->port("ssl")) + c.reason))
        << c.script;
  }
}

// The stop signal ends a copy that waits on a silent server at once, and a
// copy asked for after it was raised does not begin.
TEST_F(SentCopy, TheStopSignalEndsTheCopyAtOnce) {
  double_->script(R"({"greeting": "silent"})");
  // Declared before the future, as is patient, since the task uses both by reference. The future
  // is destroyed first, and the destructor of a future from std::async waits for its task, so the
  // references stay valid even if an ASSERT leaves the test early.
  support::StopSignal stop;
  ec::CopyLimits patient;
  patient.whole = std::chrono::minutes(2);
  patient.each_wait = std::chrono::minutes(2);
  patient.stop = &stop;
  auto copy = std::async(std::launch::async, [&] {
    return ec::save_to_sent(cfg("ssl"), peers::ImapDouble::USER, peers::ImapDouble::PASSWORD, "x", patient);
  });
  // The signal must come while the copy is waiting for the greeting. Raised before the connection
  // exists, it would test the refusal to begin, which is the second half of this test.
  EXPECT_TRUE(test_common::eventually([] { return !double_->events("connect").empty(); }, std::chrono::seconds(30)));
  stop.request();
  // Generous: the waits themselves would last two minutes.
  ASSERT_EQ(copy.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string stopped = "Die Kopie wurde abgebrochen, weil das Programm beendet wird.";
  EXPECT_EQ(shown(copy.get()), not_filed(stopped));
  // The server would now answer normally and the signal is still raised, so the signal is the one
  // thing that can stop this second copy.
  double_->script(FOLDERS);
  EXPECT_EQ(shown(ec::save_to_sent(cfg("ssl"), peers::ImapDouble::USER, peers::ImapDouble::PASSWORD, "x", patient)),
            not_filed(stopped));
}

// Both logins are refused because the double knows other credentials. What counts is the login it
// recorded: umlauts, quotes and backslashes must arrive exactly as given, whichever way the client
// wrote them on the wire.
TEST_F(SentCopy, LoginWithLiteralsForEightBitText) {
  EXPECT_FALSE(copy(cfg("ssl"), "anna.müller@example.org", "pass\"wort\\ü").ok());
  const auto logins = double_->events("login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["user"], "anna.müller@example.org");
  EXPECT_EQ(logins[0]["password"], "pass\"wort\\ü");
  double_->clear();
  // Pure ASCII this time, but with a quote and a backslash, the two characters that need escaping
  // inside an IMAP quoted string.
  EXPECT_FALSE(copy(cfg("ssl"), "a\"b\\c", "x").ok());
  EXPECT_EQ(double_->events("login")[0]["user"], "a\"b\\c");
}

// ---------------------------------------------------------------- against Dovecot

TEST(SentCopyDovecot, TheCopyLiesReadInTheSentFolderWithTheSameBytes) {
  // Dovecot is a program of its own and may not be installed; then the test counts as skipped, not
  // as failed.
  if (!peers::DovecotPeer::available()) GTEST_SKIP() << "dovecot-imapd fehlt (scripts/install-deps.sh)";
  peers::DovecotPeer dovecot;
  ::setenv(ec::TEST_CA_ENV, dovecot.ca_file().c_str(), 1);
  // The two bytes c3 a4 are "ä" in UTF-8. They check that eight-bit text reaches the mailbox
  // without being re-encoded.
  const std::string message = "From: shop@example.org\r\nSubject: Kopie\r\n\r\nHallo \xc3\xa4\r\n";
  for (const std::string mode : {"ssl", "starttls"}) {
    // imap_save_sent is left alone here: save_to_sent files the copy whenever it is called, and
    // the switch is a matter for send_mail.
    ec::MailServerConfig cfg;
    cfg.imap_host = "localhost";
    cfg.imap_port = dovecot.port(mode);
    cfg.imap_security = mode;
    EXPECT_EQ(shown(ec::save_to_sent(cfg, peers::DovecotPeer::USER, peers::DovecotPeer::PASSWORD, message)),
              filed("Gesendete Elemente"))
        << mode << "\n"
        << dovecot.log();
    // The wrong password must fail without naming a folder. It must also leave no file behind, or
    // the count of two below would be exceeded.
    EXPECT_FALSE(names_a_folder(ec::save_to_sent(cfg, peers::DovecotPeer::USER, "falsch", message))) << mode;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dovecot.maildir("Gesendete Elemente") / "cur"))
    files.push_back(entry.path());
  // One file for each of the two modes. The order in which a directory is read is not defined, so
  // the checks below hold for either file.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    // Maildir keeps the flags in the name: S is \Seen.
    EXPECT_TRUE(file.filename().string().ends_with(":2,S")) << file;
    EXPECT_EQ(test_common::read_file(file), message);
    // The internal date is the file's time: now, not the Date header.
    const auto age = std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(file);
    // The absolute difference is used because the file's time may also lie slightly ahead of the
    // clock read here.
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
  }
  // The overloads with an error_code return false for a missing folder instead of throwing, and a
  // missing "Sent" is a valid outcome here. The variable has the same name as the namespace alias,
  // but ec::TEST_CA_ENV below still works, as a name in front of :: is looked up among namespaces
  // and types, not variables.
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dovecot.maildir("Sent") / "cur", ec) &&
               !std::filesystem::is_empty(dovecot.maildir("Sent") / "cur", ec));
  ::unsetenv(ec::TEST_CA_ENV);
}

// ---------------------------------------------------------------- in the program

// The shop's own server: SMTP on the peer, the copy on the double (implicit
// TLS), both with one test CA.
class SentCopyInProgram : public test_common::TestApp {
 protected:
  SentCopyInProgram() : TestApp("norvelka-sent-copy", std::string(64, 'k')) {}
  static std::unique_ptr<peers::SmtpPeer> smtp_;
  static std::unique_ptr<peers::ImapDouble> imap_;
  static void SetUpTestSuite() {
    // The SMTP peer has to come first: the double is given the directory of its CA file, so that
    // one CA variable covers both connections.
    smtp_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"ssl"});
    imap_ = std::make_unique<peers::ImapDouble>(std::vector<std::string>{"ssl"},
                                                std::filesystem::path(smtp_->ca_file()).parent_path());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, because the double was set up on the directory of the SMTP peer's
    // CA file.
    imap_.reset();
    smtp_.reset();
  }

  // A connection of the test's own, beside those of the application. Changes made through it must
  // be committed before the application can see them.
  std::unique_ptr<sql::Connection> db;
  std::int64_t anna = 0;

  // The base class goes first, since config.DATABASE is opened afterwards. mail_imap_host is
  // deliberately absent from the settings below: the IMAP host then falls back to the SMTP host,
  // which is localhost for both servers.
  void SetUp() override {
    TestApp::SetUp();
    ::setenv(ec::TEST_CA_ENV, smtp_->ca_file().c_str(), 1);
    smtp_->clear();
    imap_->clear();
    imap_->script(FOLDERS);
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    set({{"mail_provider", "custom"},
         {"mail_smtp_host", "localhost"},
         {"mail_smtp_security", "ssl"},
         {"mail_smtp_port", std::to_string(smtp_->port("ssl"))},
         {"mail_imap_save_sent", "1"},
         {"mail_imap_security", "ssl"},
         {"mail_imap_port", std::to_string(imap_->port("ssl"))},
         {"confirmation_sender_email", peers::SmtpPeer::USER},
         {"confirmation_sender_app_password", peers::SmtpPeer::PASSWORD},
         {"company_name", "Druckwerk"}});
    db->execute("INSERT INTO customers (name, email) VALUES ('Anna', 'anna@example.org')");
    // Read directly after the insert, as another insert on this connection would change it. ship()
    // needs it as the customer of its orders.
    anna = db->last_insert_rowid();
    db->commit();
  }
  void TearDown() override {
    // Closes the test's connection before the base class clears up the application and its
    // database.
    db.reset();
    ::unsetenv(ec::TEST_CA_ENV);
    TestApp::TearDown();
  }

  // REPLACE lets a test override one of the values from SetUp without repeating the others.
  void set(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [k, v] : values) db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {k, v});
    db->commit();
  }
  // Sends outside a web request but inside an application context. The context is what makes
  // send_mail read the stored settings; a thread without one gets the Gmail configuration and
  // would not reach the peer.
  std::optional<ec::SentCopyResult> send() {
    web::AppContext context(*application);
    return ec::send_mail(peers::SmtpPeer::USER, peers::SmtpPeer::PASSWORD, "anna@example.org", "Betreff",
                         "<p>Hallo</p>");
  }
  // The unread notifications and the flashes kept as read ones, oldest first.
  std::vector<std::pair<std::string, std::string>> notices() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const sql::Row& r : db->query("SELECT category, message FROM notifications ORDER BY id"))
      out.emplace_back(r["category"].as_text(), r["message"].as_text());
    return out;
  }
  // Creates an order in progress and ships it through the page, with the box for the mail ticked.
  // The number shows up in the notice, 7 as "A-0007". A test that ships several orders passes a
  // different number for each, because shipped_status() looks them up by it.
  web::Response ship(int number = 7) {
    db->execute(
        "INSERT INTO orders (order_number, customer_id, status, shipping_method, shipping_provider) "
        "VALUES (?, ?, 'in_arbeit', 'versand', 'DHL')",
        {number, anna});
    const std::int64_t id = db->last_insert_rowid();
    // The request reads the order through another connection, which does not see an uncommitted
    // row.
    db->commit();
    web::TestRequest r;
    r.method = "POST";
    r.path = "/auftraege/" + std::to_string(id) + "/versenden";
    r.form = {{"send_mail", "1"}};
    return client->open(r);
  }
  std::string shipped_status(int number = 7) {
    // The result is dereferenced without a check, so the order must have been created by ship()
    // with the same number.
    return (*db->query_one("SELECT status FROM orders WHERE order_number = ?", {number}))["status"].as_text();
  }
};
std::unique_ptr<peers::SmtpPeer> SentCopyInProgram::smtp_;
std::unique_ptr<peers::ImapDouble> SentCopyInProgram::imap_;

// The start of the notice is fixed text and says „Gesendet“ whatever the folder is called on the
// server. The real name, if one was chosen, follows in the reason, for instance "Ordner „Sent“:
// …".
const std::string COPY_FAILED =
    "Mail an anna@example.org wurde gesendet, die Kopie im Ordner „Gesendet“ aber nicht abgelegt: ";

TEST_F(SentCopyInProgram, TheCopyHoldsTheBytesSentOverSmtp) {
  EXPECT_EQ(shown(send()), filed("Gesendete Elemente"));
  const auto messages = smtp_->messages();
  const auto appends = imap_->events("append");
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(appends.size(), 1u);
  // The message as the SMTP peer received it is the reference. A copy built a second time could
  // differ from it, for example in a generated header or MIME boundary.
  EXPECT_EQ(appends[0]["data"], support::encoding::base64(messages[0]["raw"].get<std::string>()));
  EXPECT_EQ(appends[0]["mailbox"], "\"Gesendete Elemente\"");
  EXPECT_TRUE(notices().empty());
  // The login of the copy is the SMTP login.
  EXPECT_EQ(imap_->events("login")[0]["password"], peers::SmtpPeer::PASSWORD);
}

TEST_F(SentCopyInProgram, NoCopyUnlessSwitchedOnForTheOwnServer) {
  set({{"mail_imap_save_sent", "0"}});
  // Empty, not failed: with the switch off there is nothing to report to the user.
  EXPECT_EQ(send(), std::nullopt);
  EXPECT_EQ(smtp_->messages().size(), 1u);
  // Without a kind, events() covers all of them, so this also rules out a bare connection to the
  // IMAP server.
  EXPECT_TRUE(imap_->events().empty());
}

TEST_F(SentCopyInProgram, AFailedCopyOutsideARequestIsAStoredNotification) {
  imap_->script(R"({"list": [], "append": "NO [TRYCREATE] Ordner fehlt"})");
  const auto result = send();
  // The optional is dereferenced in the next line, so an empty one has to end the test here.
  ASSERT_TRUE(result);
  EXPECT_EQ(shown(*result), not_filed("Ordner „Sent“: [TRYCREATE] Ordner fehlt"));
  // The list is empty, so the copy was tried in the fallback folder "Sent". The notice consists of
  // the fixed start and the same reason that the result carries.
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"error", COPY_FAILED + "Ordner „Sent“: [TRYCREATE] Ordner fehlt"}}));
}

TEST_F(SentCopyInProgram, ShippingFilesTheCopyAndReportsOnlyTheShipping) {
  EXPECT_EQ(ship().status, 302);
  EXPECT_EQ(shipped_status(), "versendet");
  ASSERT_EQ(imap_->events("append").size(), 1u);
  EXPECT_EQ(imap_->events("append")[0]["data"],
            support::encoding::base64(smtp_->messages()[0]["raw"].get<std::string>()));
  EXPECT_EQ(notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"success", "A-0007 ist als versendet markiert und die Versandmail wurde gesendet."}}));
}

TEST_F(SentCopyInProgram, ShippingWithARefusedCopyStillShips) {
  // Cuts the closing brace off FOLDERS and continues the object with a refused APPEND. The folder
  // list stays the same, so the failure names "Gesendete Elemente".
  imap_->script(std::string(FOLDERS).substr(0, std::string(FOLDERS).size() - 1) + R"(, "append": "NO Postfach voll"})");
  EXPECT_EQ(ship().status, 302);
  EXPECT_EQ(shipped_status(), "versendet");
  EXPECT_EQ(smtp_->messages().size(), 1u);
  const auto all = notices();
  ASSERT_EQ(all.size(), 2u);
  // The error comes first because the copy is tried while the mail is being sent, before the page
  // reports the shipping.
  EXPECT_EQ(all[0], std::make_pair(std::string("error"), COPY_FAILED + "Ordner „Gesendete Elemente“: Postfach voll"));
  EXPECT_EQ(all[1].first, "success");
}

TEST_F(SentCopyInProgram, ShippingWithTheImapPortClosed) {
  set({{"mail_imap_port", std::to_string(test_common::free_port())}});
  EXPECT_EQ(ship().status, 302);
  EXPECT_EQ(shipped_status(), "versendet");
  EXPECT_EQ(smtp_->messages().size(), 1u);
  const auto all = notices();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "error");
  // The reason for a refused connection is not spelled out here; the test asks for the fixed start
  // and, in the next line, for some text after it.
  EXPECT_EQ(all[0].second.rfind(COPY_FAILED, 0), 0u) << all[0].second;
  EXPECT_GT(all[0].second.size(), COPY_FAILED.size());
  EXPECT_EQ(all[1],
            std::make_pair(std::string("success"),
                           std::string("A-0007 ist als versendet markiert und die Versandmail wurde gesendet.")));
}

// A server that floods or announces a huge literal: the order ships, the
// mail is sent once, and the page tells the failed copy as any other.
TEST_F(SentCopyInProgram, ShippingWithAFloodingImapServerStillShips) {
  const std::string too_long =
      "Der IMAP-Server localhost:" + std::to_string(imap_->port("ssl")) + " hat eine zu lange Antwort gesendet.";
  const std::vector<std::string> scripts = {R"({"list_flood": "line"})", R"({"list_flood": "lines"})",
                                            R"({"list": ["* LIST () \"/\" {999999999}"]})"};
  // Raised before each use, so the three orders get the numbers 21 to 23 and each status query
  // finds its own order.
  int number = 20;
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    imap_->script(script);
    smtp_->clear();
    // Each round starts without notices, otherwise the count of two would hold for the first
    // script and fail for the next.
    db->execute("DELETE FROM notifications");
    db->commit();
    ++number;
    EXPECT_EQ(ship(number).status, 302);
    EXPECT_EQ(shipped_status(number), "versendet");
    // One message per order: the failed copy must not cause the mail to be sent again.
    EXPECT_EQ(smtp_->messages().size(), 1u);
    const auto all = notices();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], std::make_pair(std::string("error"), COPY_FAILED + too_long));
    EXPECT_EQ(all[1].first, "success");
  }
}

TEST_F(SentCopyInProgram, ShippingMailCarriesTheCleanedHtmlSignature) {
  set({{"email_signature_mode", "html"},
       {"email_signature_html",
        "<p style=\"margin:0;mso-line-height-rule:exactly\">Anna</p><script>alert('x')</script>"
        "<img src=\"http://x.example/logo.png\"><a href=\"javascript:alert(1)\">Zum Shop</a>"}});
  EXPECT_EQ(ship().status, 302);
  const auto messages = smtp_->messages();
  ASSERT_EQ(messages.size(), 1u);
  // Stays empty if the mail has no HTML part; the first search below then fails and the test does
  // not pass by accident.
  std::string html;
  for (const Value& part : messages[0]["parsed"]["parts"])
    if (part["content_type"] == "text/html") html = part["text"].get<std::string>();
  // The paragraph survives with its harmless style, while the mso- property is removed and the
  // rest is written out again with a closing semicolon.
  EXPECT_NE(html.find("<p style=\"margin:0;\">Anna</p>"), std::string::npos) << html;
  // The javascript: target is dropped but the element and its text stay, so the reader still sees
  // "Zum Shop".
  EXPECT_NE(html.find("<a>Zum Shop</a>"), std::string::npos) << html;
  for (const char* absent : {"<script", "alert", "http://x.example", "mso-"})
    EXPECT_EQ(html.find(absent), std::string::npos) << absent;
}

}  // namespace
