// The wizard's first step in headless Chromium: "Zustimmen und loslegen"
// without the tick stays on the step with the message, with the tick it goes
// on to the second step; the terms page takes the acceptance as well.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "browser.h"
#include "server_test.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::Browser;
using e2e::CHROMIUM;

const char* TICK_MESSAGE = "Bitte zuerst das Häkchen bei den Nutzungs- und Lizenzbedingungen setzen.";

class SetupWizardTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-einrichtung-chromium");
    start_server("norvelka-e2e-einrichtung");
  }
  // The launcher marks the setup done; a first start has neither that nor the terms accepted.
  void first_start() {
    sql::Connection db(data_dir / "database.db");
    db.execute("DELETE FROM settings WHERE key = 'setup_completed' OR key LIKE 'terms_accepted_%'");
    db.commit();
  }
  std::string accepted_version() {
    sql::Connection db(data_dir / "database.db");
    const auto row = db.query_one("SELECT value FROM settings WHERE key = 'terms_accepted_version'");
    return row ? (*row)[0].as_text() : std::string();
  }
  static std::string path(Browser& browser) { return browser.evaluate("location.pathname").get<std::string>(); }
  static std::string text(Browser& browser) { return browser.evaluate("document.body.innerText").get<std::string>(); }
  // Clicks the button whose text begins with `label`, as a person does.
  static std::string press(const std::string& label) {
    return "Array.from(document.querySelectorAll('button')).find(function (b) { return b.textContent.trim()"
           ".indexOf(" +
           json(label).dump() + ") === 0; }).click();";
  }
};

TEST_F(SetupWizardTest, AgreeingNeedsTheTickAndStaysOnTheStepWithout) {
  first_start();
  Browser browser(profile);
  browser.open(process.url("/"));
  ASSERT_EQ(path(browser), "/einrichtung/willkommen");

  browser.submit(press("Zustimmen und loslegen"));
  EXPECT_EQ(path(browser), "/einrichtung/willkommen");
  EXPECT_NE(text(browser).find(TICK_MESSAGE), std::string::npos);
  EXPECT_EQ(browser.evaluate("!!document.querySelector('input[name=terms_accept]')"), true);
  EXPECT_EQ(accepted_version(), "");

  browser.submit("document.querySelector('input[name=terms_accept]').click();" + press("Zustimmen und loslegen"));
  EXPECT_EQ(path(browser), "/einrichtung/firma");
  EXPECT_EQ(text(browser).find(TICK_MESSAGE), std::string::npos);
  EXPECT_FALSE(accepted_version().empty());
}

TEST_F(SetupWizardTest, TheTermsPageTakesTheAcceptance) {
  first_start();
  Browser browser(profile);
  browser.open(process.url("/einrichtung/willkommen"));
  // The link to the terms from the first step.
  browser.submit("document.querySelector('a[href^=\"/rechtliches/nutzungsbedingungen\"]').click();");
  ASSERT_EQ(path(browser), "/rechtliches/nutzungsbedingungen");
  EXPECT_NE(text(browser).find("auf dieser Seite"), std::string::npos);

  browser.submit(press("Zustimmen"));
  EXPECT_EQ(path(browser), "/rechtliches/nutzungsbedingungen");
  EXPECT_NE(text(browser).find(TICK_MESSAGE), std::string::npos);
  EXPECT_EQ(accepted_version(), "");

  browser.submit("document.querySelector('input[name=terms_accept]').click();" + press("Zustimmen"));
  EXPECT_EQ(path(browser), "/einrichtung/willkommen");
  EXPECT_FALSE(accepted_version().empty());
  EXPECT_NE(text(browser).find("bereits zugestimmt"), std::string::npos);
}

}  // namespace
