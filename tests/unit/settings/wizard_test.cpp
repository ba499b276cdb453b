// Hand-back of settings forms posted from the setup wizard, through the test
// client of an application built by create_app.

#include "settings_test_util.h"
#include "test_views.h"

namespace {

using nlohmann::json;
using settings_test::AppFixture;

class WizardHandBack : public AppFixture {
 protected:
  void before_build() override { settings_test::add_test_views(); }
  json pending_flashes() { return client->get("/einstellungen/_test/flashes").json(); }
  std::int64_t notifications_with(const std::string& message, const std::string& link) {
    sql::Connection db = open_db();
    return db.scalar("SELECT COUNT(*) FROM notifications WHERE message = ? AND link = ?", {message, link})
        .get<std::int64_t>();
  }
};

TEST_F(WizardHandBack, OutcomesOfTheViewsEndings) {
  const std::string ok = "/einrichtung/firma";
  const std::string err = "/einrichtung/firma?fehler=1";
  struct Case {
    const char* view;
    std::optional<std::string> wizard_ok, wizard_err;
    int status;
    std::optional<std::string> location;  // nullopt: no Location header
    json flashes;                         // pending afterwards
  } cases[] = {
      // Success goes to the success address; the messages stay pending for the wizard page.
      {"ok", ok, err, 302, ok, json::parse(R"([["success", "Firmendaten wurden gespeichert."]])")},
      // No wizard fields: the view's own redirect.
      {"ok", std::nullopt, std::nullopt, 302, "/einstellungen/?tab=firma#section-firma",
       json::parse(R"([["success", "Firmendaten wurden gespeichert."]])")},
      // A failure goes to the error address, or to the success address without a valid one.
      {"fail", ok, err, 302, err, json::parse(R"([["error", "Bitte einen Namen angeben."], ["info", "Hinweis"]])")},
      {"fail", ok, std::nullopt, 302, ok,
       json::parse(R"([["error", "Bitte einen Namen angeben."], ["info", "Hinweis"]])")},
      {"fail", ok, "/einstellungen/", 302, ok,
       json::parse(R"([["error", "Bitte einen Namen angeben."], ["info", "Hinweis"]])")},
      // Only an error address and success: nothing to go to.
      {"ok", std::nullopt, err, 302, "/einstellungen/?tab=firma#section-firma",
       json::parse(R"([["success", "Firmendaten wurden gespeichert."]])")},
      // Nothing flashed counts as success.
      {"silent", ok, err, 302, ok, json::array()},
      // A page shown again is discarded; its messages come back once, in order.
      {"page", ok, err, 302, err,
       json::parse(R"([["info", "Verbindung wird geprüft."], ["error", "Verbindung fehlgeschlagen."]])")},
      // JSON, error pages and other statuses pass unchanged.
      {"json", ok, err, 200, std::nullopt, json::parse(R"([["success", "Geprüft."]])")},
      {"missing", ok, err, 404, std::nullopt, json::parse(R"([["info", "Vorher."]])")},
      {"empty", ok, err, 204, std::nullopt, json::array()},
      // A view that answers with a wizard page of its own keeps it.
      {"own", ok, err, 200, std::nullopt, json::parse(R"([["error", "Bitte wählen."]])")},
  };
  for (const auto& c : cases) {
    web::MultiDict form;
    if (c.wizard_ok) form.add("wizard_ok", *c.wizard_ok);
    if (c.wizard_err) form.add("wizard_err", *c.wizard_err);
    const web::Response r = client->post(std::string("/einstellungen/_test/") + c.view, form);
    const std::string label =
        std::string(c.view) + " ok=" + c.wizard_ok.value_or("-") + " err=" + c.wizard_err.value_or("-");
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.location(), c.location) << label;
    EXPECT_EQ(pending_flashes(), c.flashes) << label;
  }
}

TEST_F(WizardHandBack, RefusedAddressesStartNoHandBack) {
  const char* refused[] = {
      "/einrichtung",
      "/einstellungen/",
      "http://localhost/einrichtung/firma",
      "//evil.example/einrichtung/",
      "/einrichtung//evil.example",
      "/einrichtung/firma\\..",
      "/einrichtung/firma\r\nSet-Cookie: x=1",
      "/einrichtung/firma\nX: y",
      "/einrichtung/\tfirma",
      "/einrichtung/firma\x7f",
      "/einrichtung/firma\xc2\x85",
      " /einrichtung/firma",
  };
  for (const char* target : refused) {
    const web::Response r = client->post("/einstellungen/_test/ok", {{"wizard_ok", target}, {"wizard_err", target}});
    EXPECT_EQ(r.status, 302) << target;
    EXPECT_EQ(r.location(), "/einstellungen/?tab=firma#section-firma") << target;
    pending_flashes();
  }
  // Percent-encoded and non-ASCII text is passed on as it is.
  const web::Response r = client->post("/einstellungen/_test/ok", {{"wizard_ok", "/einrichtung/f%C3%BCr?x=ä"}});
  EXPECT_EQ(r.location(), "/einrichtung/f%C3%BCr?x=ä");
}

TEST_F(WizardHandBack, GetRequestsNeverStartAHandBack) {
  const web::Response r = client->get("/einstellungen/_test/okget?wizard_ok=/einrichtung/firma");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/einstellungen/?tab=firma");
}

TEST_F(WizardHandBack, RefusedSettingsPageGoesBackToTheWizardWithBothMessagesOnce) {
  const web::Response r = client->post("/einstellungen/", {{"electricity_price_per_kwh", ""},
                                                           {"printer_power_watts", ""},
                                                           {"wizard_ok", "/einrichtung/kalkulation?weiter=1"},
                                                           {"wizard_err", "/einrichtung/kalkulation"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/einrichtung/kalkulation");
  EXPECT_EQ(pending_flashes(), json::parse(R"([["error", "Bitte einen gültigen Strompreis (€/kWh) angeben."],
                                              ["error", "Bitte eine gültige Leistung (W) angeben."]])"));
  // Each message is recorded once, linked to the wizard page.
  EXPECT_EQ(notifications_with("Bitte einen gültigen Strompreis (€/kWh) angeben.", "/einrichtung/kalkulation"), 1);
  EXPECT_EQ(notifications_with("Bitte eine gültige Leistung (W) angeben.", "/einrichtung/kalkulation"), 1);

  const web::Response saved = client->post("/einstellungen/", {{"electricity_price_per_kwh", "0,30"},
                                                               {"printer_power_watts", "150"},
                                                               {"wizard_ok", "/einrichtung/kalkulation?weiter=1"},
                                                               {"wizard_err", "/einrichtung/kalkulation"}});
  EXPECT_EQ(saved.location(), "/einrichtung/kalkulation?weiter=1");
  EXPECT_EQ(pending_flashes(), json::parse(R"([["success", "Einstellungen wurden gespeichert."]])"));
}

TEST_F(WizardHandBack, MessagesPendingBeforeADiscardedPageAreKept) {
  ASSERT_EQ(client->post("/einstellungen/_test/pending").status, 200);
  const web::Response r = client->post("/einstellungen/_test/page", {{"wizard_ok", "/einrichtung/drucker"}});
  EXPECT_EQ(r.location(), "/einrichtung/drucker");
  EXPECT_EQ(pending_flashes(), json::parse(R"([["info", "Vorher gemerkt."], ["info", "Verbindung wird geprüft."],
                                              ["error", "Verbindung fehlgeschlagen."]])"));
  EXPECT_EQ(notifications_with("Verbindung fehlgeschlagen.", "/einrichtung/drucker"), 1);
  EXPECT_EQ(notifications_with("Vorher gemerkt.", "/einstellungen/_test/pending"), 1);
}

}  // namespace
