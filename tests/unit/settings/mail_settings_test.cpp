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
#include "peers/smtp_peer.h"
#include "settings_post.h"

namespace {

using namespace settings_test;
namespace ec = app::email_client;

class MailSettings : public SettingsPost {
 protected:
  MailSettings() : SettingsPost("norvelka-mail-settings") {}
  // The mail section's context as the page shows it.
  std::string page() { return client->get("/einstellungen/?tab=firma").data(); }
};

TEST_F(MailSettings, MailFormStoresServerPasswordAndVoiceByItsRules) {
  set({{"confirmation_sender_app_password", "alt"}, {"mail_smtp_host", "mail.alt.de"}});
  EXPECT_NE(page().find(R"(name="mail_imap_save_sent" value="1" checked)"), std::string::npos)
      << "before the first save the copy shows as switched on";
  struct Case {
    const char* what;
    Form form;
    std::vector<std::pair<std::string, std::string>> stored;
  } cases[] = {
      {"preset: blanks leave the password, own server values stay",
       {{"confirmation_sender_email", " shop@example.org "}, {"mail_provider", "gmail"},
        {"mail_smtp_host", "ignoriert"}, {"confirmation_sender_app_password", "abcd efgh ijkl mnop"},
        {"mail_address_form", "sie"}, {"mail_voice", "wir"}},
       {{"confirmation_sender_email", "shop@example.org"}, {"mail_provider", "gmail"},
        {"mail_smtp_host", "mail.alt.de"}, {"confirmation_sender_app_password", "abcdefghijklmnop"},
        {"mail_address_form", "sie"}, {"mail_voice", "wir"}, {"email_signature_plain", ""}}},
      {"own server: typed values, unknown security is ssl, password unchanged",
       {{"mail_provider", "custom"}, {"mail_smtp_host", " smtp.shop.de "}, {"mail_smtp_port", "fünf"},
        {"mail_smtp_security", "tls"}, {"mail_imap_security", "starttls"},
        {"confirmation_sender_app_password", " mit blanks "}, {"mail_address_form", "Sie"}, {"mail_voice", "uns"}},
       {{"mail_provider", "custom"}, {"mail_smtp_host", "smtp.shop.de"}, {"mail_smtp_port", "fünf"},
        {"mail_smtp_security", "ssl"}, {"mail_imap_security", "starttls"}, {"mail_imap_save_sent", "0"},
        {"confirmation_sender_app_password", " mit blanks "}, {"mail_address_form", "du"}, {"mail_voice", "ich"}}},
      {"no provider field: provider kept, blanks removed; empty password keeps the stored one",
       {{"mail_smtp_host", "anders"}, {"confirmation_sender_app_password", "a b"}, {"email_signature_plain", "Gruß\n"}},
       {{"mail_provider", "custom"}, {"mail_smtp_host", "smtp.shop.de"}, {"confirmation_sender_app_password", "ab"},
        {"email_signature_plain", "Gruß\n"}}},
      {"empty password field",
       {{"mail_provider", "custom"}, {"mail_imap_save_sent", "1"}},
       {{"confirmation_sender_app_password", "ab"}, {"mail_imap_save_sent", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::Response answer;
    EXPECT_EQ(post("/einstellungen/email", c.form, &answer),
              (Flashes{{"success", "E-Mail-Einstellungen wurden gespeichert."}}));
    EXPECT_EQ(answer.location(), "/einstellungen/?tab=firma#section-email");
    for (const auto& [key, value] : c.stored) EXPECT_EQ(setting(key), value) << key;
  }
  const std::string shown = page();
  EXPECT_EQ(shown.find("value=\"ab\""), std::string::npos) << "the password never reaches the page";
  EXPECT_NE(shown.find("gespeichert – leer lassen"), std::string::npos);
}

TEST_F(MailSettings, SignatureModeWithoutHtmlSignatureWarnsBeforeSuccess) {
  set({{"email_signature_mode", "text"}});
  post("/einstellungen/email", {{"email_signature_plain", "x"}});
  EXPECT_EQ(setting("email_signature_mode"), "text") << "a post without the mode field leaves it";
  EXPECT_EQ(post("/einstellungen/email", {{"email_signature_mode", "html"}}),
            (Flashes{{"error", "Noch keine Signatur eingefügt – bis dahin gilt die Text-Signatur."},
                     {"success", "E-Mail-Einstellungen wurden gespeichert."}}));
  EXPECT_EQ(setting("email_signature_mode"), "html");
  post("/einstellungen/email", {{"email_signature_mode", "HTML"}});
  EXPECT_EQ(setting("email_signature_mode"), "text");
}

TEST_F(MailSettings, SalutationAndPasswordRemoval) {
  EXPECT_EQ(post("/einstellungen/anrede", {{"mail_address_form", "sie"}}),
            (Flashes{{"success", "Anrede wurde gespeichert."}}));
  EXPECT_EQ(setting("mail_address_form"), "sie");
  post("/einstellungen/anrede", {{"mail_address_form", "ihr"}});
  EXPECT_EQ(setting("mail_address_form"), "du");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(post("/einstellungen/email/passwort-entfernen", {}), (Flashes{{"success", "Passwort wurde entfernt."}}));
    EXPECT_EQ(setting("confirmation_sender_app_password"), "");
  }
}

class TestMail : public MailSettings {
 protected:
  static std::unique_ptr<peers::SmtpPeer> peer_;
  static void SetUpTestSuite() { peer_ = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls"}); }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override {
    MailSettings::SetUp();
    ::setenv(ec::TEST_CA_ENV, peer_->ca_file().c_str(), 1);
    peer_->clear();
    set(working());
  }
  // A complete own-server setup pointing at the peer.
  static Form working() {
    return {{"mail_provider", "custom"},
            {"mail_smtp_host", "localhost"},
            {"mail_smtp_security", "starttls"},
            {"mail_smtp_port", std::to_string(peer_->port("starttls"))},
            {"confirmation_sender_email", peers::SmtpPeer::USER},
            {"confirmation_sender_app_password", peers::SmtpPeer::PASSWORD}};
  }
  void TearDown() override {
    ::unsetenv(ec::TEST_CA_ENV);
    MailSettings::TearDown();
  }
  std::string subject_of(const support::json::Value& message) {
    for (const auto& header : message["parsed"]["headers"])
      if (header[0] == "Subject") return header[1].get<std::string>();
    return "";
  }
};
std::unique_ptr<peers::SmtpPeer> TestMail::peer_;

TEST_F(TestMail, GoesToTheShopsOwnAddressWithTheCompanyName) {
  set({{"company_name", "Druckwerk Köln"}});
  web::Response answer;
  EXPECT_EQ(post("/einstellungen/email/testmail", {}, &answer),
            (Flashes{{"success", "Testmail wurde an shop@example.org gesendet – bitte Posteingang prüfen."}}));
  EXPECT_EQ(answer.location(), "/einstellungen/?tab=firma#section-email");
  set({{"company_name", ""}});
  post("/einstellungen/email/testmail", {});
  const auto messages = peer_->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["rcpt_tos"], support::json::Value::array({peers::SmtpPeer::USER}));
  EXPECT_EQ(subject_of(messages[0]), "Testmail von Druckwerk Köln");
  EXPECT_EQ(subject_of(messages[1]), "Testmail von Norvelka");
  std::string text;
  for (const auto& part : messages[0]["parsed"]["parts"])
    if (part["content_type"] == "text/plain") text = part["text"].get<std::string>();
  EXPECT_NE(text.find("Das ist eine Testmail, um den E-Mail-Versand aus Norvelka zu prüfen."), std::string::npos);
  EXPECT_NE(text.find("Viele Grüße"), std::string::npos) << "the signature follows: " << text;
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(working());
    set(c.settings);
    EXPECT_EQ(post("/einstellungen/email/testmail", {}), (Flashes{c.flash}));
    EXPECT_TRUE(peer_->messages().empty());
  }
  set(working());
  set({{"confirmation_sender_app_password", "falsch"}});
  const Flashes refused = post("/einstellungen/email/testmail", {});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].first, "error");
  EXPECT_EQ(refused[0].second.rfind("Testmail konnte nicht gesendet werden: ", 0), 0u) << refused[0].second;
}

}  // namespace
