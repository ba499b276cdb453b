// The mail section of the settings page: the mail form with its password,
// server and signature rules, the form of address, the password removal and
// the test mail against the loopback SMTP peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/mail/sending.h"
#include "app/mail/settings.h"
#include "app/network.h"
#include "common/loopback.h"
#include "peers/dovecot_peer.h"
#include "peers/smtp_peer.h"
#include "settings_post.h"

namespace {

using namespace settings_test;
namespace ec = app::mail::client;

class MailSettings : public SettingsPost {
 protected:
  MailSettings() : SettingsPost("norvelka-mail-settings") {}
  // The mail section's context as the page shows it.
  std::string page() { return client->get("/einstellungen/?tab=firma").data(); }
};

// The cases run in order on one database and build on each other: the third relies on the provider
// and the host that the second has stored.
TEST_F(MailSettings, MailFormStoresServerPasswordAndVoiceByItsRules) {
  set({{"confirmation_sender_app_password", "alt"}, {"mail_smtp_host", "mail.alt.de"}});
  // This has to be read before the first post. A browser doesn't send an unticked box, so from
  // then on a form without the field stores "0", as the second case shows.
  EXPECT_NE(page().find(R"(name="mail_imap_save_sent" value="1" checked)"), std::string::npos)
      << "before the first save the copy shows as switched on";
  // The list of stored values names only the keys that matter to a case. With a preset provider
  // the typed host is ignored and the old one stays, and the password loses its blanks; with an
  // own server it is kept exactly as typed. Unknown choices fall back: "tls" to ssl, "Sie" to du
  // and "uns" to ich, since the comparison is exact.
  struct Case {
    const char* what;
    Form form;
    std::vector<std::pair<std::string, std::string>> stored;
  } cases[] = {
      {"preset: blanks leave the password, own server values stay",
       {{"confirmation_sender_email", " shop@example.org "},
        {"mail_provider", "gmail"},
        {"mail_smtp_host", "ignoriert"},
        {"confirmation_sender_app_password", "abcd efgh ijkl mnop"},
        {"mail_address_form", "sie"},
        {"mail_voice", "wir"}},
       {{"confirmation_sender_email", "shop@example.org"},
        {"mail_provider", "gmail"},
        {"mail_smtp_host", "mail.alt.de"},
        {"confirmation_sender_app_password", "abcdefghijklmnop"},
        {"mail_address_form", "sie"},
        {"mail_voice", "wir"},
        {"email_signature_plain", ""}}},
      {"own server: typed values, unknown security is ssl, password unchanged",
       {{"mail_provider", "custom"},
        {"mail_smtp_host", " smtp.shop.de "},
        {"mail_smtp_port", " 2525 "},
        {"mail_smtp_security", "tls"},
        {"mail_imap_security", "starttls"},
        {"confirmation_sender_app_password", " mit blanks "},
        {"mail_address_form", "Sie"},
        {"mail_voice", "uns"}},
       {{"mail_provider", "custom"},
        {"mail_smtp_host", "smtp.shop.de"},
        {"mail_smtp_port", "2525"},
        {"mail_smtp_security", "ssl"},
        {"mail_imap_security", "starttls"},
        {"mail_imap_save_sent", "0"},
        {"confirmation_sender_app_password", " mit blanks "},
        {"mail_address_form", "du"},
        {"mail_voice", "ich"}}},
      {"no provider field: provider kept, blanks removed; empty password keeps the stored one",
       {{"mail_smtp_host", "anders"}, {"confirmation_sender_app_password", "a b"}, {"email_signature_plain", "Gruß\n"}},
       {{"mail_provider", "custom"},
        {"mail_smtp_host", "smtp.shop.de"},
        {"confirmation_sender_app_password", "ab"},
        {"email_signature_plain", "Gruß\n"}}},
      {"empty password field",
       {{"mail_provider", "custom"}, {"mail_imap_save_sent", "1"}},
       {{"confirmation_sender_app_password", "ab"}, {"mail_imap_save_sent", "1"}}},
  };
  // Run against the state the previous case left behind, so moving or removing a case changes what
  // the later ones test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::Response answer;
    EXPECT_EQ(post("/einstellungen/email", c.form, &answer),
              (Flashes{{"success", "E-Mail-Einstellungen wurden gespeichert."}}));
    EXPECT_EQ(answer.location(), "/einstellungen/?tab=firma#section-email");
    for (const auto& [key, value] : c.stored) EXPECT_EQ(setting(key), value) << key;
  }
  const std::string shown = page();
  // "ab" is the password stored by the third case and kept by the fourth.
  EXPECT_EQ(shown.find("value=\"ab\""), std::string::npos) << "the password never reaches the page";
  // Instead of the password the field carries a hint that one is stored and that leaving it empty
  // keeps it.
  EXPECT_NE(shown.find("gespeichert – leer lassen"), std::string::npos);
}

// The html mode may be chosen before there is an HTML signature. The choice is stored all the
// same, and the warning comes ahead of the success message; until then the text signature applies.
TEST_F(MailSettings, SignatureModeWithoutHtmlSignatureWarnsBeforeSuccess) {
  set({{"email_signature_mode", "text"}});
  post("/einstellungen/email", {{"email_signature_plain", "x"}});
  EXPECT_EQ(setting("email_signature_mode"), "text") << "a post without the mode field leaves it";
  EXPECT_EQ(post("/einstellungen/email", {{"email_signature_mode", "html"}}),
            (Flashes{{"error", "Noch keine Signatur eingefügt – bis dahin gilt die Text-Signatur."},
                     {"success", "E-Mail-Einstellungen wurden gespeichert."}}));
  EXPECT_EQ(setting("email_signature_mode"), "html");
  // The spelling must match exactly; anything else, here "HTML", is stored as text.
  post("/einstellungen/email", {{"email_signature_mode", "HTML"}});
  EXPECT_EQ(setting("email_signature_mode"), "text");
}

// The form stores the cleaned signature, and the number of images dropped in cleaning decides the
// message: none for zero, the singular for one, the plural with the number above that.
TEST_F(MailSettings, PastedHtmlSignatureIsCleanedAndLostImagesAreNamed) {
  const std::string one_lost =
      "1 Bild aus der Signatur liegt nur auf deinem PC und wurde entfernt. Bilder müssen im Internet liegen "
      "(Adresse mit https://).";
  const std::string two_lost =
      "2 Bilder aus der Signatur liegen nur auf deinem PC und wurden entfernt. Bilder müssen im Internet liegen "
      "(Adresse mit https://).";
  const Flash saved{"success", "E-Mail-Einstellungen wurden gespeichert."};
  // Addresses with file:, cid: and data: all count as lost, since none of them is https. In the
  // third case two of three images are lost, so the message says 2. In the last one the field
  // holds only blanks and a line break, which cleans to an empty string and therefore also
  // triggers the warning about the html mode.
  struct Case {
    const char* what;
    Form form;
    Flashes flashes;
    std::string stored_html;  // "-" : not touched
  } cases[] = {
      {"script and handler go, bold stays",
       {{"email_signature_html", "<b onclick=\"x()\">Anna</b><script>alert(1)</script>"}},
       {saved},
       "<b>Anna</b>"},
      {"one local image",
       {{"email_signature_html", "<p>Gruß</p><img src=\"file:///C:/logo.png\">"}},
       {{"error", one_lost}, saved},
       "<p>Gruß</p>"},
      {"two images, one on the web",
       {{"email_signature_html",
         "<p>Gruß</p><img src=\"cid:a\"><img src=\"data:image/png;base64,AA\"><img src=\"https://x.de/l.png\">"}},
       {{"error", two_lost}, saved},
       "-"},
      {"html mode with only blanks: empty signature and the warning",
       {{"email_signature_html", " <br> "}, {"email_signature_mode", "html"}},
       {{"error", "Noch keine Signatur eingefügt – bis dahin gilt die Text-Signatur."}, saved},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post("/einstellungen/email", c.form), c.flashes);
    // The dash can't be mistaken for an expected value, because an empty string here means that
    // the stored signature must be empty.
    if (c.stored_html != "-") {
      EXPECT_EQ(setting("email_signature_html"), c.stored_html);
    }
  }
  // The web image survived the two lost ones.
  post("/einstellungen/email", {{"email_signature_html", "<img src=\"https://x.de/l.png\"> Anna"}});
  // Only the address is looked for, so the check doesn't depend on how the rest of the tag is
  // written.
  EXPECT_NE(setting("email_signature_html").find("https://x.de/l.png"), std::string::npos);
  // A post without the field keeps the stored signature; in the html mode
  // mails and the page use it.
  post("/einstellungen/email", {{"email_signature_mode", "html"}});
  EXPECT_NE(setting("email_signature_html").find("https://x.de/l.png"), std::string::npos);
  const std::string shown = page();
  // The notice that the text signature is in use goes away only if the mode is html and a
  // signature is stored, so both posts above are needed.
  EXPECT_EQ(shown.find("zurzeit die Text-Signatur"), std::string::npos) << "html signature in use";
  EXPECT_EQ(shown.find("<script>alert"), std::string::npos);
}

// The short form of address is the fallback: the unknown value "ihr" is stored as du.
TEST_F(MailSettings, SalutationAndPasswordRemoval) {
  EXPECT_EQ(post("/einstellungen/anrede", {{"mail_address_form", "sie"}}),
            (Flashes{{"success", "Anrede wurde gespeichert."}}));
  EXPECT_EQ(setting("mail_address_form"), "sie");
  post("/einstellungen/anrede", {{"mail_address_form", "ihr"}});
  EXPECT_EQ(setting("mail_address_form"), "du");
  // The second round removes a password that is already gone and must report the same success.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(post("/einstellungen/email/passwort-entfernen", {}), (Flashes{{"success", "Passwort wurde entfernt."}}));
    EXPECT_EQ(setting("confirmation_sender_app_password"), "");
  }
}

// Without the password no mail goes out: another device can neither remove
// it nor is it offered the button, which on this PC asks before it posts.
// The wizard's mail step shows the same section.
TEST_F(MailSettings, OnlyThisPcRemovesThePasswordAndIsAskedFirst) {
  set({{"confirmation_sender_app_password", "abcdefghijklmnop"}});
  // Any address other than this PC's own will do; the test passes it in place of a real
  // connection.
  const std::string other_device = "10.200.0.1";
  // Compares all settings, so a refused removal is shown to change nothing else either.
  const auto before = all_settings();
  EXPECT_EQ(post("/einstellungen/email/passwort-entfernen", {}, nullptr, {}, other_device),
            (Flashes{{"error", "Das geht nur direkt am Server-PC (" + app::network::host_name() + ")."}}));
  EXPECT_EQ(all_settings(), before);

  // Builds the request by hand in order to set the sender's address. An empty address stands for
  // this PC, as the local half of the loop shows.
  const auto page_for = [&](const std::string& path, const std::string& remote) {
    web::TestRequest r;
    r.path = path;
    r.remote_addr = remote;
    return client->open(r).data();
  };
  const std::string removal = "action=\"/einstellungen/email/passwort-entfernen\"";
  // Both pages must pass the same checks, so a change to only one of them is noticed.
  for (const char* path : {"/einstellungen/?tab=firma", "/einrichtung/email"}) {
    SCOPED_TRACE(path);
    const std::string remote = page_for(path, other_device);
    // The form is missing from the page altogether and not merely disabled; the same holds for the
    // button of the test mail.
    EXPECT_EQ(remote.find(removal), std::string::npos);
    EXPECT_EQ(remote.find("Testmail an mich senden"), std::string::npos);
    EXPECT_NE(remote.find("Das Passwort entfernen und eine Testmail senden geht nur direkt am Server-PC (" +
                          app::network::host_name() + ")."),
              std::string::npos);
    const std::string local = page_for(path, "");
    const std::size_t form = local.find(removal);
    // Has to stop the test here: substr with npos as its start would throw.
    ASSERT_NE(form, std::string::npos);
    // Looking only at the 300 characters after the action ties the question to this form; a
    // confirm elsewhere on the page doesn't count.
    EXPECT_NE(local.substr(form, 300).find("onsubmit=\"return confirm("), std::string::npos);
    // The note for other devices must not show up on this PC.
    EXPECT_EQ(local.find("server-pc-only"), std::string::npos);
  }
}

// The stored password goes only to the servers and login it was entered for.
TEST_F(MailSettings, ServerChangeForgetsTheStoredPasswordAndIsRefusedToOtherDevices) {
  // The starting point for each case: own server, empty user, copy switched off. With the user
  // empty the sender's address serves as the login, which is why a new sender counts as a new
  // login below.
  const Form stored = {{"mail_provider", "custom"},
                       {"mail_smtp_host", "smtp.shop.de"},
                       {"mail_smtp_port", "465"},
                       {"mail_smtp_security", "ssl"},
                       {"mail_smtp_user", ""},
                       {"mail_imap_save_sent", "0"},
                       {"mail_imap_host", ""},
                       {"mail_imap_port", ""},
                       {"mail_imap_security", "ssl"},
                       {"confirmation_sender_email", "shop@example.org"},
                       {"confirmation_sender_app_password", "geheim"}};
  // The form as the page sends it back: every stored value, the password
  // field empty, the unticked copy box not sent at all.
  Form unchanged;
  // The password and the copy box are skipped because a browser wouldn't send their stored values;
  // the password field is added again, empty, after the loop.
  for (const auto& [key, value] : stored)
    if (key != "confirmation_sender_app_password" && key != "mail_imap_save_sent") unchanged.emplace_back(key, value);
  unchanged.emplace_back("confirmation_sender_app_password", "");
  // Gives the unchanged form with some fields replaced. A field that isn't there yet is appended,
  // which is how the copy box gets switched on; one that exists is overwritten, so that no name is
  // sent twice.
  const auto with = [&](const Form& changes) {
    Form form = unchanged;
    for (const auto& [key, value] : changes) {
      bool found = false;
      for (auto& field : form)
        if (field.first == key) field.second = value, found = true;
      if (!found) form.emplace_back(key, value);
    }
    return form;
  };
  const Flash saved{"success", "E-Mail-Einstellungen wurden gespeichert."};
  // An error that still comes with the success message: the new server is stored and only the old
  // password is dropped.
  const Flash dropped{"error",
                      "Server, Port, Benutzer oder Verschlüsselung wurden geändert – das gespeicherte Passwort wurde "
                      "entfernt. Bitte das Passwort für den neuen Zugang eingeben."};
  // Comes alone, without the success message, because a refused form stores nothing.
  const Flash refused{"error", "Mailserver, Port, Benutzer und Verschlüsselung lassen sich nur direkt am Server-PC (" +
                                   app::network::host_name() + ") ändern – nichts wurde gespeichert."};
  const std::string other_device = "192.168.1.20";
  // The rule behind the table is whether the stored password would go somewhere new. Letter case
  // in a host makes no difference. The IMAP fields count only while the copy is on, and an empty
  // IMAP host means the SMTP host, so merely switching the copy on changes nothing. On this PC a
  // change drops the password unless a new one is typed along with it; from another device it is
  // refused even then. Changes that don't concern the server, like a new signature, are open to
  // other devices.
  struct Case {
    const char* what;
    Form form;
    std::string remote;
    Flashes flashes;
    std::string password;  // stored afterwards; "-": every setting as before
  } cases[] = {
      {"sent back unchanged", unchanged, "", {saved}, "geheim"},
      {"host letter case only", with({{"mail_smtp_host", "SMTP.Shop.de"}}), "", {saved}, "geheim"},
      {"other host", with({{"mail_smtp_host", "mail.fremd.de"}}), "", {dropped, saved}, ""},
      {"other port", with({{"mail_smtp_port", "2525"}}), "", {dropped, saved}, ""},
      {"other encryption", with({{"mail_smtp_security", "starttls"}}), "", {dropped, saved}, ""},
      {"other user", with({{"mail_smtp_user", "jemand"}}), "", {dropped, saved}, ""},
      {"other sender as login", with({{"confirmation_sender_email", "neu@example.org"}}), "", {dropped, saved}, ""},
      {"copy switched on, to the same host", with({{"mail_imap_save_sent", "1"}}), "", {saved}, "geheim"},
      {"copy to another IMAP server",
       with({{"mail_imap_save_sent", "1"}, {"mail_imap_host", "imap.fremd.de"}}),
       "",
       {dropped, saved},
       ""},
      {"copy with another IMAP port, host left empty",
       with({{"mail_imap_save_sent", "1"}, {"mail_imap_port", "2993"}}),
       "",
       {dropped, saved},
       ""},
      {"copy with another IMAP encryption",
       with({{"mail_imap_save_sent", "1"}, {"mail_imap_security", "starttls"}}),
       "",
       {dropped, saved},
       ""},
      {"another device: copy with another IMAP port and encryption",
       with({{"mail_imap_save_sent", "1"}, {"mail_imap_port", "143"}, {"mail_imap_security", "starttls"}}),
       other_device,
       {refused},
       "-"},
      {"to the preset", with({{"mail_provider", "gmail"}}), "", {dropped, saved}, ""},
      {"other host with a new password",
       with({{"mail_smtp_host", "mail.neu.de"}, {"confirmation_sender_app_password", "neu"}}),
       "",
       {saved},
       "neu"},
      {"another device: other host", with({{"mail_smtp_host", "127.0.0.1"}}), other_device, {refused}, "-"},
      {"another device: other host with a password",
       with({{"mail_smtp_host", "127.0.0.1"}, {"confirmation_sender_app_password", "x"}}),
       other_device,
       {refused},
       "-"},
      {"another device: same server, new signature",
       with({{"email_signature_plain", "Gruß aus dem Laden"}}),
       other_device,
       {saved},
       "geheim"},
  };
  // Each case starts from the same stored settings, so a password dropped by one case is back for
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(stored);
    // Must follow the reset above, otherwise it would hold what the previous case left.
    const auto before = all_settings();
    EXPECT_EQ(post("/einstellungen/email", c.form, nullptr, {}, c.remote), c.flashes);
    // A refusal must leave all settings as they were, not just the password.
    if (c.password == "-")
      EXPECT_EQ(all_settings(), before);
    else
      EXPECT_EQ(setting("confirmation_sender_app_password"), c.password);
  }
  // An IMAP port typed while the copy is off counts once the copy is switched on.
  set(stored);
  // With the copy off the port leads nowhere yet, so another device may store it and the password
  // stays.
  EXPECT_EQ(post("/einstellungen/email", with({{"mail_imap_port", "2993"}}), nullptr, {}, other_device),
            (Flashes{saved}));
  // The port is the same as the stored one, and only the box is new. Comparing field by field
  // would miss this; what matters is the server in use before, with the copy off, and after, on
  // port 2993.
  EXPECT_EQ(post("/einstellungen/email", with({{"mail_imap_port", "2993"}, {"mail_imap_save_sent", "1"}}), nullptr, {},
                 other_device),
            (Flashes{refused}));
  // The refused post has not switched the copy on.
  EXPECT_EQ(setting("mail_imap_save_sent"), "0");
  EXPECT_EQ(setting("confirmation_sender_app_password"), "geheim");
  // Without a stored password there is nothing to protect: the server may be set from anywhere.
  set(stored);
  set({{"confirmation_sender_app_password", ""}});
  // The host change that was refused to this device above goes through once the password is empty.
  EXPECT_EQ(post("/einstellungen/email", with({{"mail_smtp_host", "mail.neu.de"}}), nullptr, {}, other_device),
            (Flashes{saved}));
  EXPECT_EQ(setting("mail_smtp_host"), "mail.neu.de");
  EXPECT_NE(page().find("sonst wird das gespeicherte entfernt"), std::string::npos) << "the page says so";
}

// A port is a whole number from 1 to 65535 or left blank; anything else is
// refused and nothing of the form is saved.
TEST_F(MailSettings, PortsThatAreNoPortsAreRefused) {
  set({{"mail_provider", "custom"},
       {"mail_smtp_host", "smtp.shop.de"},
       {"mail_smtp_port", "465"},
       {"mail_imap_port", ""}});
  // The two error texts differ only in the name of the port, so a message about the wrong field
  // makes a case fail.
  const Flash saved{"success", "E-Mail-Einstellungen wurden gespeichert."};
  const std::string smtp = "Bitte als SMTP-Port eine Zahl von 1 bis 65535 eintragen oder das Feld leer lassen.";
  const std::string imap = "Bitte als IMAP-Port eine Zahl von 1 bis 65535 eintragen oder das Feld leer lassen.";
  // Both ends of the range are covered: 1 and 65535 pass, 0 and 65536 don't. Blanks around a
  // number are removed, while a sign or a decimal point is refused. With "587" and "65536" the
  // SMTP port is fine, yet 465 stays stored, because one bad port holds back the whole form. Two
  // bad ports give two messages, SMTP first.
  struct Case {
    const char* smtp_port;
    const char* imap_port;
    Flashes flashes;
    const char* stored_smtp;  // afterwards
  } cases[] = {
      {"587", "", {saved}, "587"},
      {" 2525 ", "993", {saved}, "2525"},
      {"", "", {saved}, ""},
      {"65535", "1", {saved}, "65535"},
      {"99999999", "", {{"error", smtp}}, "465"},
      {"0", "", {{"error", smtp}}, "465"},
      {"-25", "", {{"error", smtp}}, "465"},
      {"fünf", "", {{"error", smtp}}, "465"},
      {"25.0", "", {{"error", smtp}}, "465"},
      {"587", "65536", {{"error", imap}}, "465"},
      {"x", "y", {{"error", smtp}, {"error", imap}}, "465"},
  };
  for (const Case& c : cases) {
    // The cases have no description, so the two ports name the failing one.
    SCOPED_TRACE(std::string(c.smtp_port) + " / " + c.imap_port);
    set({{"mail_smtp_port", "465"}});
    EXPECT_EQ(post("/einstellungen/email", {{"mail_provider", "custom"},
                                            {"mail_smtp_host", "smtp.shop.de"},
                                            {"mail_smtp_port", c.smtp_port},
                                            {"mail_imap_port", c.imap_port},
                                            {"email_signature_plain", "Neu"}}),
              c.flashes);
    // After a refusal this is the 465 set at the start of the round, which no accepted case uses,
    // so a port stored by mistake shows.
    EXPECT_EQ(setting("mail_smtp_port"), c.stored_smtp);
  }
  // The refused form comes back as typed, once; what was stored stays.
  post("/einstellungen/email", {{"mail_provider", "custom"},
                                {"mail_smtp_host", "smtp.neu.de"},
                                {"mail_smtp_port", "99999999"},
                                {"mail_imap_save_sent", "1"}});
  // The typed host was valid, but it is not stored either because the port beside it was refused.
  EXPECT_EQ(setting("mail_smtp_host"), "smtp.shop.de");
  // Kept in a variable because fetching the page uses up the returned form; both typed values have
  // to be found in this one answer.
  const std::string shown = page();
  EXPECT_NE(shown.find(R"(name="mail_smtp_host" value="smtp.neu.de")"), std::string::npos);
  EXPECT_NE(shown.find(R"(name="mail_smtp_port" value="99999999")"), std::string::npos);
  // A second call fetches the page again, which now shows the stored values.
  EXPECT_EQ(page().find("99999999"), std::string::npos) << "only once";
}

class TestMail : public MailSettings {
 protected:
  // One mail server for all tests of the suite. It is static because gtest creates a new fixture
  // object for each test.
  static std::unique_ptr<peers::SmtpPeer> peer_;
  // The peer offers STARTTLS, so it has a certificate of its own that the mail code must be told
  // to trust.
  static void SetUpTestSuite() { peer_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls"}); }
  static void TearDownTestSuite() { peer_.reset(); }
  // The base class comes first, since set() works on what it prepares. The environment variable
  // makes the mail code accept the peer's test certificate, and the working settings are stored
  // last, so a test only needs to change what it is about.
  void SetUp() override {
    MailSettings::SetUp();
    ::setenv(ec::TEST_CA_ENV, peer_->ca_file().c_str(), 1);
    // The peer outlives the single test, so mails of earlier tests would otherwise be counted
    // here.
    peer_->clear();
    set(working());
  }
  // A complete own-server setup pointing at the peer.
  static Form working() { return peer_->mail_settings(); }
  // Undoes SetUp in reverse: the variable belongs to the whole process and would still be set for
  // later tests.
  void TearDown() override {
    ::unsetenv(ec::TEST_CA_ENV);
    MailSettings::TearDown();
  }
  // The headers are a list of name and value pairs, so they are searched in order and the first
  // match counts. A mail without a subject gives an empty string.
  std::string subject_of(const support::json::Value& message) {
    for (const auto& header : message["parsed"]["headers"])
      if (header[0] == "Subject") return header[1].get<std::string>();
    return "";
  }
};
// The static member needs this definition outside the class; it stays empty until SetUpTestSuite
// fills it.
std::unique_ptr<peers::SmtpPeer> TestMail::peer_;

// Sends two mails, one with and one without a company name, and reads both from the peer
// afterwards. The recipient is not part of the form: it is the sender's address from the settings.
TEST_F(TestMail, GoesToTheShopsOwnAddressWithTheCompanyName) {
  set({{"company_name", "Druckwerk Köln"}});
  web::Response answer;
  EXPECT_EQ(post("/einstellungen/email/testmail", {}, &answer),
            (Flashes{{"success", "Testmail wurde an shop@example.org gesendet – bitte Posteingang prüfen."}}));
  EXPECT_EQ(answer.location(), "/einstellungen/?tab=firma#section-email");
  set({{"company_name", ""}});
  post("/einstellungen/email/testmail", {});
  const auto messages = peer_->messages();
  // Stops the test if a mail is missing, because the lines below index into the list.
  ASSERT_EQ(messages.size(), 2u);
  // Comparing with the whole list also rules out a second recipient.
  EXPECT_EQ(messages[0]["rcpt_tos"], support::json::Value::array({peers::SmtpPeer::USER}));
  EXPECT_EQ(subject_of(messages[0]), "Testmail von Druckwerk Köln");
  // Without a company name the program's name takes its place in the subject.
  EXPECT_EQ(subject_of(messages[1]), "Testmail von Norvelka");
  std::string text;
  // The text is taken from the plain part, so the checks don't depend on the markup of other
  // parts.
  for (const auto& part : messages[0]["parsed"]["parts"])
    if (part["content_type"] == "text/plain") text = part["text"].get<std::string>();
  EXPECT_NE(text.find("Das ist eine Testmail, um den E-Mail-Versand aus Norvelka zu prüfen."), std::string::npos);
  EXPECT_NE(text.find("Viele Grüße"), std::string::npos) << "the signature follows: " << text;
}

// Incomplete settings share one message, while a Microsoft mailbox gets its own explanation. In
// these cases the attempt ends before a mail reaches the peer.
TEST_F(TestMail, RefusalsAndErrorsNameTheirCause) {
  const std::string incomplete =
      "Bitte zuerst Absenderadresse, Passwort und – beim eigenen Mailserver – den Server speichern.";
  struct Case {
    const char* what;
    Form settings;
    Flash flash;
  } cases[] = {
      {"own server without host", {{"mail_smtp_host", ""}}, {"error", incomplete}},
      {"no sender", {{"confirmation_sender_email", ""}}, {"error", incomplete}},
      {"no password", {{"confirmation_sender_app_password", ""}}, {"error", incomplete}},
      {"Microsoft mailbox",
       {{"confirmation_sender_email", "laden@outlook.de"}},
       {"error", "Testmail konnte nicht gesendet werden: " + std::string(ec::MICROSOFT_MESSAGE)}},
  };
  // The working settings are stored first and the case's change on top, so exactly one thing is
  // wrong at a time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(working());
    set(c.settings);
    EXPECT_EQ(post("/einstellungen/email/testmail", {}), (Flashes{c.flash}));
    EXPECT_TRUE(peer_->messages().empty());
  }
  set(working());
  set({{"confirmation_sender_app_password", "falsch"}});
  // Here the settings are complete and the login itself fails, unlike in the cases above.
  const Flashes refused = post("/einstellungen/email/testmail", {});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].first, "error");
  // Only the start of the message is compared, since the cause after it may be worded by the mail
  // layer. rfind from position 0 matches at the very beginning or not at all.
  EXPECT_EQ(refused[0].second.rfind("Testmail konnte nicht gesendet werden: ", 0), 0u) << refused[0].second;
}

// Another device points the program at its own server: it never sees the
// stored password, and it cannot run the test that tells open ports apart.
TEST_F(TestMail, AnotherDeviceGetsNeitherThePasswordNorTheServerTest) {
  set({{"mail_smtp_host", "mail.shop.example"}, {"mail_smtp_port", "587"}});
  // The peer's own settings without the password: as the stored host is a different one now,
  // posting them means a change of server.
  Form own_server;
  for (const auto& [key, value] : working())
    if (key != "confirmation_sender_app_password") own_server.emplace_back(key, value);
  // An empty password field normally keeps the stored one, so this form tries to take the old
  // password to the new server.
  own_server.emplace_back("confirmation_sender_app_password", "");
  const std::string other_device = "192.168.1.20";
  const Flashes refused = post("/einstellungen/email", own_server, nullptr, {}, other_device);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].first, "error");
  // The old host is still stored, so the refusal came before anything was written.
  EXPECT_EQ(setting("mail_smtp_host"), "mail.shop.example");
  // The test mail is refused because of the device alone, before the server is tried.
  EXPECT_EQ(post("/einstellungen/email/testmail", {}, nullptr, {}, other_device),
            (Flashes{{"error",
                      "Die Testmail lässt sich nur direkt am Server-PC (" + app::network::host_name() + ") senden."}}));
  // The same change on this PC forgets the password: the test mail to the new server logs in with nothing.
  post("/einstellungen/email", own_server);
  // The server change itself went through, but at the cost of the password.
  EXPECT_EQ(setting("confirmation_sender_app_password"), "");
  // The new server is stored now, so the missing password is what makes the settings incomplete.
  EXPECT_EQ(
      post("/einstellungen/email/testmail", {}),
      (Flashes{
          {"error", "Bitte zuerst Absenderadresse, Passwort und – beim eigenen Mailserver – den Server speichern."}}));
  // The peer has seen no login attempt at all, which proves more than the missing mail: the
  // password was never offered.
  EXPECT_TRUE(peer_->events("auth").empty());
  EXPECT_TRUE(peer_->messages().empty());
}

// The copy of the test mail in the sent folder, against a real IMAP server.
TEST_F(TestMail, NamesWhereTheCopyWentOrThatItFailed) {
  // A machine without Dovecot skips the test instead of failing it.
  if (!peers::DovecotPeer::available()) GTEST_SKIP() << "dovecot-imapd fehlt (scripts/install-deps.sh)";
  // Runs beside the SMTP peer: one takes the mail, the other its copy, each with its own
  // certificate.
  peers::DovecotPeer dovecot;
  // One file with both test CAs: the mail layer trusts one file.
  const std::filesystem::path cas = test_common::make_temp_dir("norvelka-cas") / "cas.pem";
  // PEM files can simply be joined, so the combined file vouches for both servers. It replaces the
  // peer's file set in SetUp, and TearDown removes the variable again.
  test_common::write_file(cas, test_common::read_file(peer_->ca_file()) + test_common::read_file(dovecot.ca_file()));
  ::setenv(ec::TEST_CA_ENV, cas.c_str(), 1);
  set({{"mail_imap_save_sent", "1"},
       {"mail_imap_host", "127.0.0.1"},
       {"mail_imap_security", "ssl"},
       {"mail_imap_port", std::to_string(dovecot.port("ssl"))}});
  EXPECT_EQ(
      post("/einstellungen/email/testmail", {}),
      (Flashes{{"success",
                "Testmail wurde an shop@example.org gesendet – eine Kopie liegt im Ordner „Gesendete Elemente“."}}));
  // Counts the files in the mail folder itself, so the success message isn't the only proof that a
  // copy was filed.
  std::size_t filed = 0;
  // A Maildir keeps unseen mails in "new" and the others in "cur"; the copy may be in either, so
  // both are added up.
  for (const char* sub : {"cur", "new"}) {
    // With an error code a missing folder gives an empty loop instead of an exception, and the
    // count below then reports the failure along with the server's log.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dovecot.maildir("Gesendete Elemente") / sub, ec)) {
      (void)entry;
      ++filed;
    }
  }
  EXPECT_EQ(filed, 1u) << dovecot.log();

  // The copy fails (wrong password at the IMAP server only is not possible
  // with one login, so the server is gone): the mail still counts as sent.
  set({{"mail_imap_port", std::to_string(test_common::free_port())}});
  // The port is one nobody listens on, so filing the copy fails at the connection while the SMTP
  // side works as before.
  const Flashes failed = post("/einstellungen/email/testmail", {});
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].first, "error") << failed[0].second;
  // The success message stays but no longer mentions a copy; the error about the copy comes before
  // it.
  EXPECT_EQ(failed[1], (Flash{"success", "Testmail wurde an shop@example.org gesendet."}));
  // Both mails reached the SMTP peer, the one whose copy failed included.
  EXPECT_EQ(peer_->messages().size(), 2u);
  // The parent is the temporary directory made for this test, so the whole of it goes, not just
  // the file.
  test_common::remove_tree(cas.parent_path());
}

}  // namespace
