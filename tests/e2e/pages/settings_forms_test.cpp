// Settings forms in headless Chromium: a form loaded with stored values and
// sent back unchanged keeps them, and the network switch can be turned on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser.h"
#include "server_test.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::Browser;
using e2e::CHROMIUM;

class SettingsFormsTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-einstellungen-chromium");
    start_server("norvelka-e2e-einstellungen");
  }
  std::string setting(sql::Connection& db, const std::string& key) {
    const auto row = db.query_one("SELECT value FROM settings WHERE key = ?", {key});
    return row ? (*row)["value"].as_text() : std::string("<none>");
  }
};

TEST_F(SettingsFormsTest, UnchangedShippingFormKeepsTheProviders) {
  sql::Connection db(data_dir / "database.db");
  const std::string providers =
      R"([{"name": "DHL", "methods": [{"name": "Paket 2.0", "price": 4.99}, {"name": "Päckchen", "price": 3.79}]},)"
      R"( {"name": "Hermes \"Express\"", "methods": [{"name": "S.M.", "price": 5}]}])";
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('shipping_options', ?)", {providers});
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('offer_validity_days', '21')");
  db.commit();

  Browser browser(profile);
  browser.open(process.url("/einstellungen/?tab=versand"));
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#shipping-providers .shipping-provider').length"), 2);
  EXPECT_EQ(browser.evaluate("document.querySelector('#shipping-providers .method-price').value"), "4,99");
  browser.submit("document.getElementById('shipping-form').requestSubmit();");

  const json stored = json::parse(setting(db, "shipping_options"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["name"], "DHL");
  EXPECT_EQ(stored[0]["methods"][0]["name"], "Paket 2.0");
  EXPECT_DOUBLE_EQ(stored[0]["methods"][0]["price"].get<double>(), 4.99);
  EXPECT_EQ(stored[0]["methods"][1]["name"], "Päckchen");
  EXPECT_EQ(stored[1]["name"], "Hermes \"Express\"");
  EXPECT_EQ(stored[1]["methods"][0]["name"], "S.M.");
  EXPECT_DOUBLE_EQ(stored[1]["methods"][0]["price"].get<double>(), 5.0);
  EXPECT_EQ(setting(db, "offer_validity_days"), "21");
}

// The VAT note of invoices sits in the form of the document modes: typed in,
// it is stored; the form sent back unchanged keeps it and the modes.
TEST_F(SettingsFormsTest, DocumentFormStoresAndKeepsTheVatNote) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('invoice_mode', 'extern')");
  db.commit();
  const std::string form = "document.querySelector('form.settings-document-modes')";
  Browser browser(profile);
  browser.open(process.url("/einstellungen/?tab=zahlungen"));
  EXPECT_EQ(browser.evaluate(form + ".elements['small_trader_note'].value"),
            "Gemäß § 19 UStG wird keine Umsatzsteuer berechnet.");
  browser.submit(form + ".elements['small_trader_note'].value = 'Kein Ausweis der Umsatzsteuer (§ 19 UStG).';" + form +
                 ".requestSubmit();");
  EXPECT_EQ(setting(db, "small_trader_note"), "Kein Ausweis der Umsatzsteuer (§ 19 UStG).");
  EXPECT_EQ(setting(db, "invoice_mode"), "extern");

  browser.open(process.url("/einstellungen/?tab=zahlungen"));
  browser.submit(form + ".requestSubmit();");
  EXPECT_EQ(browser.evaluate("document.body.textContent.includes('Einstellung für Angebote und Rechnungen wurde "
                             "gespeichert.')"),
            true);
  EXPECT_EQ(setting(db, "small_trader_note"), "Kein Ausweis der Umsatzsteuer (§ 19 UStG).");
  EXPECT_EQ(setting(db, "invoice_mode"), "extern");
  EXPECT_EQ(setting(db, "offer_mode"), "norvelka");
}

TEST_F(SettingsFormsTest, NetworkSwitchTurnsOnAndOff) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  for (const bool on : {true, false}) {
    browser.open(process.url("/einstellungen/?tab=system"));
    browser.submit(std::string("var box = document.querySelector('input[type=checkbox][name=lan_access_enabled]');") +
                   "box.checked = " + (on ? "true" : "false") + "; box.form.requestSubmit();");
    EXPECT_EQ(setting(db, "lan_access_enabled"), on ? "1" : "0");
  }
  // Switched on, the page asks for the firewall's state and shows it.
  browser.open(process.url("/einstellungen/?tab=system"));
  browser.submit(
      "var box = document.querySelector('input[type=checkbox][name=lan_access_enabled]');"
      "box.checked = true; box.form.requestSubmit();");
  std::string state;
  for (int i = 0; i < 100 && state.empty(); ++i) {
    const json value =
        browser.evaluate("(document.getElementById('firewall-state') || {dataset: {}}).dataset.state || ''");
    state = value.is_string() ? value.get<std::string>() : "";
    if (state.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(state.empty());
  EXPECT_NE(browser.evaluate("document.getElementById('firewall-state').textContent").get<std::string>(), "");
}

// The wizard's costing step: every field filled as a person would, one press
// of its save button, every value stored and the step shown again.
TEST_F(SettingsFormsTest, CostingStepStoresEveryValueWithItsButton) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  browser.open(process.url("/einrichtung/kalkulation"));
  const struct {
    const char* field;
    const char* typed;
    const char* stored;
  } cases[] = {{"electricity_price_per_kwh", "0,37", "0.37"}, {"printer_power_watts", "135", "135"},
               {"pricing_percent", "42,5", "42.5"},           {"machine_rate_per_hour", "1,5", "1.5"},
               {"failure_buffer_percent", "7", "7"},          {"labor_rate_per_hour", "18", "18"},
               {"packaging_cost_per_order", "0,8", "0.8"}};
  std::string fill = "var form = document.querySelector('form.wizard-calculation');";
  for (const auto& c : cases) fill += std::string("form.elements['") + c.field + "'].value = '" + c.typed + "';";
  fill += "form.querySelector('input[name=pricing_mode][value=aufschlag]').checked = true;";
  fill += "form.querySelector('button[type=submit]').click();";
  browser.submit(fill);
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(std::stod(setting(db, c.field)), std::stod(c.stored)) << c.field;
  EXPECT_EQ(setting(db, "pricing_mode"), "aufschlag");
  EXPECT_EQ(browser.evaluate("location.pathname"), "/einrichtung/kalkulation");
  EXPECT_EQ(browser.evaluate("document.querySelector('form.wizard-calculation').elements['electricity_price_per_kwh']"
                             ".value"),
            "0,37");
}

// The form of address has its own form; the main mail form sent back
// unchanged keeps the stored choice.
TEST_F(SettingsFormsTest, SalutationFormAndUnchangedMailFormAgree) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  browser.open(process.url("/einstellungen/?tab=firma"));
  browser.submit(
      "var form = document.querySelector('form.settings-salutation-form');"
      "form.querySelector('input[value=sie]').checked = true; form.requestSubmit();");
  EXPECT_EQ(setting(db, "mail_address_form"), "sie");
  browser.open(process.url("/einstellungen/?tab=firma"));
  browser.submit("document.querySelector('form.settings-email-form').requestSubmit();");
  EXPECT_EQ(browser.evaluate("document.body.textContent.includes('E-Mail-Einstellungen wurden gespeichert.')"), true);
  EXPECT_EQ(setting(db, "mail_address_form"), "sie");
}

}  // namespace
