// The update endpoints, the update section of the settings page and the page
// frame's notice of an important update.
#include <gtest/gtest.h>

#include <regex>

#include "app/updater/updater.h"
#include "state_support.h"

namespace {

namespace up = app::updater;
using updater_test::Json;

class UpdateRoutes : public updater_test::UpdaterApp {
 protected:
  // Messages shown after a request are stored as notifications with quiet = 1. The plain notices()
  // call reads only the others, so the two kinds can be checked apart.
  std::vector<std::string> flashes() { return notices(true); }
};

TEST_F(UpdateRoutes, ProgressPollAnswersTheJobRecord) {
  const auto response = client->get("/einstellungen/update/stand");
  EXPECT_EQ(response.status, 200);
  // Both sides become nlohmann::json, which keeps its keys sorted, so the order of the fields does
  // not matter.
  EXPECT_EQ(nlohmann::json::parse(response.body), nlohmann::json(up::job_state()));
}

// The field works like a checkbox: what counts is whether it arrives with any text, not what the
// text says. Even "0" and "off" therefore store "1", and only a missing or empty field stores "0".
TEST_F(UpdateRoutes, AutomaticChecksSwitchStoresAnyNonEmptyValueAsOn) {
  struct Case {
    std::optional<std::string> field;
    const char* stored;
  } cases[] = {{std::nullopt, "0"}, {"", "0"}, {"1", "1"}, {"0", "1"}, {"off", "1"}};
  for (const auto& c : cases) {
    web::MultiDict form;
    if (c.field) form.add("update_auto", *c.field);
    const auto response = client->post("/einstellungen/update/automatisch", form);
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.location(), "/einstellungen/?tab=system#section-update");
    EXPECT_EQ(setting(up::KEY_AUTO), c.stored) << c.field.value_or("<missing>");
    // Flashes of earlier rows stay in the table. They are read in order of id, so the last one
    // belongs to this request.
    EXPECT_EQ(flashes().back(), "success|Gespeichert.|/einstellungen/?tab=system");
  }
}

// Two refusals that look different to the caller: a request from another computer gets status 403,
// while a local request for something that cannot be installed gets 200 with "ok" false and the
// job record.
TEST_F(UpdateRoutes, InstallOnlyFromThisPcAndOnlyWhatCanBeInstalled) {
  publish(manifest("1.87.0"));
  check(false);
  // Taken after the check, so that any later difference comes from the install requests.
  const Json before = up::job_state();
  web::TestRequest remote;
  remote.method = "POST";
  remote.path = "/einstellungen/update/installieren";
  // The request is built by hand to give it a sender address in the local network. The Origin
  // still names localhost, and the request is refused all the same.
  remote.remote_addr = "192.168.1.20";
  remote.headers.set("Origin", "http://localhost");
  const auto refused = client->open(remote);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body),
            nlohmann::json({{"ok", false}, {"error", "Das Update geht nur am Rechner, auf dem Norvelka läuft."}}));
  EXPECT_EQ(up::job_state(), before);

  // The answer must carry the job record from before the request, which shows that no job was
  // started.
  const auto local = client->post("/einstellungen/update/installieren");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(nlohmann::json::parse(local.body),
            nlohmann::json({{"ok", false},
                            {"error", "Für diese Version ist keine Installation aus dem Programm möglich."},
                            {"job", nlohmann::json(before)}}));
}

// The rows build on each other: all run on one database, so the unreadable file of the last row
// meets the record stored by the rows before it.
TEST_F(UpdateRoutes, CheckNowFlashesItsOutcome) {
  struct Case {
    const char* what;
    std::function<void()> site_setup;
    std::string flash;
  } cases[] = {
      {"newer version", [&] { publish(manifest("1.87.0")); },
       "success|1.87.0 ist verfügbar.|/einstellungen/?tab=system"},
      {"up to date", [&] { publish(manifest("1.86.0")); },
       "success|Du hast die neueste Version (1.86.0).|/einstellungen/?tab=system"},
      {"error with an older offer stored", [&] { site.json("/download/version.json", "{", 200); },
       "error|Suche nach Updates: Die Versionsdatei lässt sich nicht lesen.|/einstellungen/?tab=system"},
  };
  for (const auto& c : cases) {
    // Each setup replaces the answer for the same path and so has to run right before its own
    // request.
    c.site_setup();
    const auto response = client->post("/einstellungen/update/pruefen");
    EXPECT_EQ(response.location(), "/einstellungen/?tab=system#section-update") << c.what;
    EXPECT_EQ(flashes().back(), c.flash) << c.what;
  }
  EXPECT_TRUE(notices().empty());  // a check on demand announces nothing
}

TEST_F(UpdateRoutes, CheckNowWithoutConnectionStoresTheTimeAndTheError) {
  // Copies the seam and changes only the host, to a loopback port where the test expects nobody to
  // listen.
  auto closed = site.seam(1);
  closed.host = "127.0.0.1:1";
  up::detail::_set_site_for_tests(closed);
  client->post("/einstellungen/update/pruefen");
  const std::string error = "Keine Verbindung zu 127.0.0.1:1.";
  EXPECT_EQ(setting(up::KEY_ERROR), error);
  // The time is stored although the check failed. The rule for the next automatic check reads this
  // same setting, so a failed check also counts as the latest one.
  EXPECT_TRUE(std::regex_match(setting(up::KEY_CHECKED).value_or(""), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(flashes().back(), "error|Suche nach Updates: " + error + "|/einstellungen/?tab=system");
}

TEST_F(UpdateRoutes, SettingsPageShowsTheSectionAndTheFrameAnImportantUpdate) {
  auto page = client->get("/einstellungen/?tab=system");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"section-update\""), std::string::npos);
  EXPECT_NE(page.body.find("/einstellungen/update/pruefen"), std::string::npos);
  EXPECT_NE(page.body.find("Installierte Version</dt><dd>1.86.0"), std::string::npos);
  // Nothing has been checked yet, so the section is there but the notice must not be.
  EXPECT_EQ(page.body.find("Ein wichtiges Update ist bereit"), std::string::npos);

  // The last argument marks the update as important, which the notice in the page frame depends
  // on.
  publish(manifest("1.87.0", "setup", true));
  check(false);
  page = client->get("/einstellungen/?tab=system");
  EXPECT_NE(page.body.find("Ein wichtiges Update ist bereit: Version 1.87.0."), std::string::npos);
  EXPECT_NE(page.body.find("Zur Download-Seite"), std::string::npos);
  // "Eins" is the text of a news line in the manifest, without its "Neue Funktionen" prefix.
  EXPECT_NE(page.body.find("Eins"), std::string::npos);
}

}  // namespace
