// Settings forms in headless Chromium: a form loaded with stored values and
// sent back unchanged keeps them, and the network switch can be turned on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser.h"
#include "common/loopback_server.h"
#include "common/temp_dir.h"
#include "other_device.h"
#include "server_test.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::Browser;
using e2e::CHROMIUM;

// Drives the settings and wizard forms of a running server in headless Chromium and checks in the
// database what each save left behind. A test puts rows in place over its own connection to the
// server's database file, opens a page, submits a form by script and reads the result back through
// setting(). That file is the state shared by test and server, so seeded rows have to be committed
// before the page that needs them is opened. Most checks come in pairs: the stored value, then the
// page opened again or sent back unchanged. PrinterFormsTest reuses setting() but replaces
// SetUp(), because its server needs an extra environment variable.
class SettingsFormsTest : public e2e::ServerTest {
 protected:
  // A skip returns from here before any folder is made, and gtest then leaves out the test body.
  // TearDown() still runs and copes with that, since both paths are empty and no process was
  // started. start_server() comes last: its fatal assertion ends only start_server() itself, but
  // the recorded failure also keeps the body from running.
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
  // The two raw literals join into one JSON array. Inside them \" stays a backslash and a quote,
  // so the JSON parser yields the name Hermes "Express". Quotes, an umlaut, dots in names and a
  // price without decimals are the values a round trip through HTML and script could damage.
  const std::string providers =
      R"([{"name": "DHL", "methods": [{"name": "Paket 2.0", "price": 4.99}, {"name": "Päckchen", "price": 3.79}]},)"
      R"( {"name": "Hermes \"Express\"", "methods": [{"name": "S.M.", "price": 5}]}])";
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('shipping_options', ?)", {providers});
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('offer_validity_days', '21')");
  // The server is another process with its own view of the database and cannot see these rows
  // until they are committed.
  db.commit();

  Browser browser(profile);
  browser.open(process.url("/einstellungen/?tab=versand"));
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#shipping-providers .shipping-provider').length"), 2);
  // The stored number 4.99 is shown with a decimal comma as 4,99. The unchanged form therefore
  // sends back text that the server has to turn into 4.99 again, which the check on the stored
  // price covers.
  EXPECT_EQ(browser.evaluate("document.querySelector('#shipping-providers .method-price').value"), "4,99");
  // requestSubmit() runs the form's validation and fires its submit event as a pressed button
  // would; a plain submit() skips both, and with them any script that collects the fields.
  browser.submit("document.getElementById('shipping-form').requestSubmit();");

  // Compared as parsed values, so spacing and the order of keys in the stored text do not matter.
  const json stored = json::parse(setting(db, "shipping_options"));
  // Has to be fatal: indexing a const JSON array past its end is undefined, and the lines below
  // read entries 0 and 1.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["name"], "DHL");
  EXPECT_EQ(stored[0]["methods"][0]["name"], "Paket 2.0");
  EXPECT_DOUBLE_EQ(stored[0]["methods"][0]["price"].get<double>(), 4.99);
  EXPECT_EQ(stored[0]["methods"][1]["name"], "Päckchen");
  EXPECT_EQ(stored[1]["name"], "Hermes \"Express\"");
  EXPECT_EQ(stored[1]["methods"][0]["name"], "S.M.");
  // get<double>() accepts both 5 and 5.0, so the save may write the whole number in either form.
  EXPECT_DOUBLE_EQ(stored[1]["methods"][0]["price"].get<double>(), 5.0);
  EXPECT_EQ(setting(db, "offer_validity_days"), "21");
}

// The VAT note of invoices sits in the form of the document modes: typed in,
// it is stored; the form sent back unchanged keeps it and the modes.
TEST_F(SettingsFormsTest, DocumentFormStoresAndKeepsTheVatNote) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('invoice_mode', 'extern')");
  db.commit();
  // A piece of script, not an element: it is put in front of each action and looked up anew in
  // whatever page is loaded then, so it stays usable after a submit or a reload.
  const std::string form = "document.querySelector('form.settings-document-modes')";
  Browser browser(profile);
  browser.open(process.url("/einstellungen/?tab=zahlungen"));
  // No note was seeded, so this is the text the page offers by itself.
  EXPECT_EQ(browser.evaluate(form + ".elements['small_trader_note'].value"),
            "Gemäß § 19 UStG wird keine Umsatzsteuer berechnet.");
  browser.submit(form + ".elements['small_trader_note'].value = 'Kein Ausweis der Umsatzsteuer (§ 19 UStG).';" + form +
                 ".requestSubmit();");
  EXPECT_EQ(setting(db, "small_trader_note"), "Kein Ausweis der Umsatzsteuer (§ 19 UStG).");
  EXPECT_EQ(setting(db, "invoice_mode"), "extern");

  // Opened afresh, so that the fields are filled from the database and the second save sends back
  // what the server rendered.
  browser.open(process.url("/einstellungen/?tab=zahlungen"));
  browser.submit(form + ".requestSubmit();");
  // Without this check the ones below would also pass if the second save had not reached the
  // server, because the values are expected to stay as they were.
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
  // On comes first, so that the second pass has a stored "1" to change. HTML leaves an unchecked
  // box out of the form data, so that pass also covers how the server reads the switch when the
  // box itself sends nothing.
  for (const bool on : {true, false}) {
    browser.open(process.url("/einstellungen/?tab=system"));
    browser.submit(std::string("var box = document.querySelector('input[type=checkbox][name=lan_access_enabled]');") +
                   "box.checked = " + (on ? "true" : "false") + "; box.form.requestSubmit();");
    EXPECT_EQ(setting(db, "lan_access_enabled"), on ? "1" : "0");
  }
  // Switched on, the page asks for the firewall's state and shows it.
  browser.open(process.url("/einstellungen/?tab=system"));
  // The loop above ended with the switch off, so it is turned on once more for the firewall part.
  browser.submit(
      "var box = document.querySelector('input[type=checkbox][name=lan_access_enabled]');"
      "box.checked = true; box.form.requestSubmit();");
  std::string state;
  // The state arrives after the page has loaded, so it is polled: up to 100 tries with 50 ms
  // between them, about 5 seconds of waiting. The empty dataset in the script stands in for an
  // element that is not there yet, which then reads as '' instead of raising an error. If the time
  // runs out, state stays empty and the check below fails.
  for (int i = 0; i < 100 && state.empty(); ++i) {
    const json value =
        browser.evaluate("(document.getElementById('firewall-state') || {dataset: {}}).dataset.state || ''");
    state = value.is_string() ? value.get<std::string>() : "";
    if (state.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(state.empty());
  EXPECT_NE(browser.evaluate("document.getElementById('firewall-state').textContent").get<std::string>(), "");
}

// Another device of the home network opens the settings with LAN sharing on
// and secrets stored: no button it would be refused is offered, a note for
// each stands in its place, and the page asks nothing that is refused or
// logs anything to the console. The server PC itself still asks the firewall.
TEST_F(SettingsFormsTest, AnotherDeviceIsOfferedNothingItWouldBeRefused) {
  {
    // The inner block closes this connection before the browser starts; the rest of the test reads
    // nothing from the database.
    sql::Connection db(data_dir / "database.db");
    for (const char* key : {"lan_access_enabled", "confirmation_sender_app_password"})
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                 {key, std::string(key) == "lan_access_enabled" ? "1" : "abcdefghijklmnop"});
    db.commit();
  }
  // Lists the address and status of each load that failed, so a failing comparison with the empty
  // array names the culprits. Resource entries cover what the page loads or fetches, not the page
  // document itself.
  const std::string refused_loads =
      "performance.getEntriesByType('resource').filter(function (e) { return e.responseStatus >= 400; })"
      ".map(function (e) { return e.name + ' ' + e.responseStatus; })";
  const std::string firewall_asked =
      "performance.getEntriesByType('resource').some(function (e) { return e.name.indexOf('/firewall') >= 0; })";
  e2e::OtherDevice device(process.port());
  Browser browser(profile);
  // Has to come before open(), or messages logged while the page loads would be missed.
  browser.watch_console();
  browser.open(device.url("/einstellungen/?tab=system"));
  // The checks below look for things that must be absent, which says nothing until the page's own
  // scripts and requests have had their turn.
  browser.settle();
  // The selectors use single quotes inside because the script wraps each one in double quotes. The
  // streamed selector tells which one was found.
  for (const char* offered : {"form[action='/einstellungen/sicherung']", "form[action='/einstellungen/import']",
                              "form[action='/einstellungen/reset']", "a[href*='mit_zugangsdaten']", "#datenordner-form",
                              "form[action='/einstellungen/email/passwort-entfernen']", "#firewall-state"})
    EXPECT_EQ(browser.evaluate("document.querySelectorAll(\"" + std::string(offered) + "\").length"), 0) << offered;
  EXPECT_GE(browser.evaluate("document.querySelectorAll('.server-pc-only').length"), 5);
  EXPECT_EQ(browser.evaluate(refused_loads), json::array());
  EXPECT_EQ(browser.evaluate(firewall_asked), false);
  const auto errors = browser.console_errors();
  // front() on an empty list would be undefined, but gtest evaluates the streamed message only
  // when the check fails, and then there is at least one entry.
  EXPECT_TRUE(errors.empty()) << errors.front();

  // The counterpart from the server PC: it proves that firewall_asked does find the request when
  // one is made, so the false above means something. Resource entries belong to one document, so
  // those of the first page do not count here.
  browser.open(process.url("/einstellungen/?tab=system"));
  browser.settle();
  EXPECT_EQ(browser.evaluate(firewall_asked), true);
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('.server-pc-only').length"), 0);
}

// The wizard's costing step: every field filled as a person would, one press
// of its save button, every value stored and the step shown again.
TEST_F(SettingsFormsTest, CostingStepStoresEveryValueWithItsButton) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  browser.open(process.url("/einrichtung/kalkulation"));
  // Typed as a person would, with a decimal comma, and expected with a point: "42,5" has to be
  // stored as 42.5.
  const struct {
    const char* field;
    const char* typed;
    const char* stored;
  } cases[] = {{"electricity_price_per_kwh", "0,37", "0.37"}, {"printer_power_watts", "135", "135"},
               {"pricing_percent", "42,5", "42.5"},           {"machine_rate_per_hour", "1,5", "1.5"},
               {"failure_buffer_percent", "7", "7"},          {"labor_rate_per_hour", "18", "18"},
               {"packaging_cost_per_order", "0,8", "0.8"}};
  // All fields are filled and the button pressed in one script, so a single submit carries every
  // value.
  std::string fill = "var form = document.querySelector('form.wizard-calculation');";
  for (const auto& c : cases) fill += std::string("form.elements['") + c.field + "'].value = '" + c.typed + "';";
  fill += "form.querySelector('input[name=pricing_mode][value=aufschlag]').checked = true;";
  // A real click on the button, unlike requestSubmit() without arguments, also sends the button's
  // own name and value if it has them.
  fill += "form.querySelector('button[type=submit]').click();";
  browser.submit(fill);
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(std::stod(setting(db, c.field)), std::stod(c.stored)) << c.field;
  EXPECT_EQ(setting(db, "pricing_mode"), "aufschlag");
  EXPECT_EQ(browser.evaluate("location.pathname"), "/einrichtung/kalkulation");
  // Shown again: the hourly rates as money, the buffer as a percentage.
  for (const auto& [field, shown] :
       std::vector<std::pair<std::string, std::string>>{{"electricity_price_per_kwh", "0,37"},
                                                        {"machine_rate_per_hour", "1,50"},
                                                        {"failure_buffer_percent", "7"},
                                                        {"labor_rate_per_hour", "18,00"},
                                                        {"packaging_cost_per_order", "0,80"}})
    EXPECT_EQ(browser.evaluate("document.querySelector('form.wizard-calculation').elements['" + field + "'].value"),
              shown)
        << field;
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
  // Shows that the mail form really was saved; the choice staying "sie" would otherwise prove
  // nothing.
  EXPECT_EQ(browser.evaluate("document.body.textContent.includes('E-Mail-Einstellungen wurden gespeichert.')"), true);
  EXPECT_EQ(setting(db, "mail_address_form"), "sie");
}

// The wizard's mail step: the form of address chosen there is stored by
// either button, and an unchanged save of the mail form keeps it.
TEST_F(SettingsFormsTest, WizardMailStepStoresTheChosenSalutation) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  // The %s is a plain marker that pick() replaces, not a printf format. click() on the radio fires
  // its input and change events, which setting checked by script would not do.
  const std::string choose =
      "document.querySelector('form.settings-salutation-form input[name=mail_address_form][value=%s]').click();";
  // The button is found by its label, since the form may hold more than one submit button. If no
  // label matches, find() gives undefined and the click raises a script error.
  const std::string save_mail =
      "Array.from(document.querySelectorAll('form.settings-email-form button[type=submit]'))"
      ".find(b => b.textContent.includes('E-Mail-Einstellungen speichern')).click();";
  const auto pick = [&](const char* value) {
    std::string script = choose;
    script.replace(script.find("%s"), 2, value);
    return script;
  };
  // From the second pass on, each value differs from the one stored before, so a save that changes
  // nothing is noticed. The last one leaves "sie" behind, which the loop further down expects.
  for (const char* value : {"sie", "du", "sie"}) {
    SCOPED_TRACE(value);
    browser.open(process.url("/einrichtung/email"));
    // The radio sits in the salutation form but the pressed button belongs to the mail form, so
    // this passes only if the choice made in one form travels with the other.
    browser.submit(pick(value) + save_mail);
    EXPECT_EQ(browser.evaluate("location.pathname"), "/einrichtung/email");
    EXPECT_EQ(browser.evaluate("document.body.textContent.includes('E-Mail-Einstellungen wurden gespeichert.')"), true);
    EXPECT_EQ(setting(db, "mail_address_form"), value);
    EXPECT_EQ(browser.evaluate("document.querySelector('form.settings-salutation-form input[value=" +
                               std::string(value) + "]').checked"),
              true);
  }
  // Sent back unchanged, on the step and on the settings page.
  for (const char* url : {"/einrichtung/email", "/einstellungen/?tab=firma"}) {
    browser.open(process.url(url));
    browser.submit(save_mail);
    EXPECT_EQ(setting(db, "mail_address_form"), "sie") << url;
  }
}

// "Alle angebotenen Zahlungsarten" stays the preselected payment way when
// the form is saved with it, unchanged or with methods ticked; another
// choice is stored as made.
TEST_F(SettingsFormsTest, PaymentWaysKeepAllOfferedMethods) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  const std::string form = "document.querySelector('form.payment-methods-form')";
  // The offer boxes share one name, so the right one is reached through its row: find the key
  // field with the value cash, go up to its tr and tick the box there.
  const std::string tick_cash = "Array.from(" + form +
                                ".querySelectorAll('input[name=method_key]')).forEach(function (key) {"
                                "  if (key.value !== 'cash') return;"
                                "  key.closest('tr').querySelector('input[name=method_offer]').checked = true; });";
  // Serves both ways: evaluated as it stands it reads the choice, and with " = 'cash';" appended
  // it sets it.
  const std::string chosen = form + ".elements['payment_info_default'].value";
  for (const char* url : {"/einrichtung/zahlungswege", "/einstellungen/?tab=zahlungen"}) {
    SCOPED_TRACE(url);
    // Clears the default and the list of methods, so the second page starts from the same empty
    // state as the first and cannot pass on values that one left.
    db.execute("DELETE FROM settings WHERE key LIKE 'payment_info_%'");
    db.commit();
    browser.open(process.url(url));
    EXPECT_EQ(browser.evaluate(chosen), "all");
    browser.submit(tick_cash + form + ".requestSubmit();");
    EXPECT_EQ(setting(db, "payment_info_default"), "all");
    // Compared as exact text, so the list has to be stored as compact JSON without spaces.
    EXPECT_EQ(setting(db, "payment_info_methods"), R"(["cash"])");

    // Second round, now with cash stored as an offered method: "all" must neither turn into that
    // single method on the page nor do so when saved.
    browser.open(process.url(url));
    EXPECT_EQ(browser.evaluate(chosen), "all");
    browser.submit(form + ".requestSubmit();");
    EXPECT_EQ(setting(db, "payment_info_default"), "all");

    browser.open(process.url(url));
    // Away from "all" and back again, which shows that the choice is really stored and not just
    // fixed at "all".
    browser.submit(chosen + " = 'cash';" + form + ".requestSubmit();");
    EXPECT_EQ(setting(db, "payment_info_default"), "cash");
    browser.open(process.url(url));
    EXPECT_EQ(browser.evaluate(chosen), "cash");
    browser.submit(chosen + " = 'all';" + form + ".requestSubmit();");
    EXPECT_EQ(setting(db, "payment_info_default"), "all");
  }
}

// In the mode of one document the withdrawal link is shown as stored: typed
// in it is kept, and an unchanged save of the links keeps it.
TEST_F(SettingsFormsTest, WithdrawalLinkSurvivesTheModeOfOneDocument) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  // Finds the form through one of its fields, using the input's form property, so the test needs
  // no class name on the form.
  const std::string form = "document.querySelector('form input[name=legal_withdrawal_link_url]').form";
  const std::string link = form + ".elements['legal_withdrawal_link_url']";
  const struct {
    const char* url;
    std::string typed;
  } cases[] = {{"/einstellungen/?tab=rechtliches", "https://druckwerk.example/widerruf"},
               {"/einrichtung/rechtstexte", "https://druckwerk.example/widerruf-neu"}};
  // The two cases type different addresses, so the second page cannot pass on the value the first
  // one stored.
  for (const auto& [url, typed] : cases) {
    SCOPED_TRACE(url);
    browser.open(process.url(url));
    EXPECT_EQ(browser.evaluate("document.querySelector('input[name=legal_documents_mode][value=combined]').checked"),
              true);
    browser.submit(link + ".value = '" + typed + "';" + form + ".requestSubmit();");
    EXPECT_EQ(browser.evaluate("document.body.textContent.includes('Links wurden gespeichert.')"), true);
    EXPECT_EQ(setting(db, "legal_withdrawal_link_url"), typed);
    browser.open(process.url(url));
    EXPECT_EQ(browser.evaluate(link + ".value"), typed);
    browser.submit(form + ".requestSubmit();");
    EXPECT_EQ(setting(db, "legal_withdrawal_link_url"), typed);
    // Combined was shown as checked although no mode is stored; saving the links must not write
    // the mode along with them.
    EXPECT_EQ(setting(db, "legal_documents_mode"), "<none>");
  }
}

// A printer's connection test shows the form again with what was typed, on
// the wizard's printer step and on the settings page; saving then stores it.
class PrinterFormsTest : public SettingsFormsTest {
 protected:
  // Stands in for a Klipper printer. As a member of the fixture it outlives TearDown(), so the
  // server process is stopped before its peer goes away.
  test_support::LoopbackServer klipper;
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    // The route is registered before start(), so no request can meet the peer without it. The
    // ready state in this answer is what the connection test gets to see.
    klipper.server.Get("/server/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"result": {"klippy_state": "ready"}})", "application/json");
    });
    klipper.start();
    use_profile("norvelka-e2e-drucker-chromium");
    // Printer connections may reach this machine's test peers.
    start_server("norvelka-e2e-drucker",
                 {{"NORVELKA_PRINTER_TEST_CA", (test_common::fixtures_dir() / "tls" / "ca.pem").string()}});
  }
};

// Runs three steps on each of the two pages: test a network printer, save it from the page the
// test returned, then test a LAN printer that does not answer.
TEST_F(PrinterFormsTest, ConnectionTestKeepsWhatWasTyped) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  const std::string net = "document.querySelector('form.settings-net')";
  const std::string lan = "document.querySelector('form.settings-lan')";
  const auto field = [](const std::string& form, const char* name) { return form + ".elements['" + name + "'].value"; };
  // The names differ so that the count of 0 after the second connection test is not upset by the
  // printer saved in the first pass.
  const struct {
    const char* url;
    bool wizard;  // the answer is the wizard's step, else the settings page
    const char* name;
  } cases[] = {{"/einrichtung/drucker", true, "Voron Werkstatt"},
               {"/einstellungen/?tab=kalkulation", false, "Voron Keller"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    browser.open(process.url(c.url));
    // The test button is picked by its formaction, which replaces the form's own target for that
    // press. Matching only the end of the path lets the same selector work on both pages.
    browser.submit(field(net, "net_kind") + " = 'moonraker';" + field(net, "net_name") + " = '" + c.name + "';" +
                   field(net, "net_url") + " = '" + klipper.base() + "';" + net +
                   ".querySelector('button[formaction$=\"/netzwerk/testen\"]').click();");
    EXPECT_EQ(browser.evaluate("document.querySelector('.wizard-body') !== null"), c.wizard);
    EXPECT_EQ(browser.evaluate("document.body.textContent.includes('Verbunden mit Klipper')"), true);
    EXPECT_EQ(browser.evaluate(field(net, "net_kind")), "moonraker");
    EXPECT_EQ(browser.evaluate(field(net, "net_name")), c.name);
    EXPECT_EQ(browser.evaluate(field(net, "net_url")), klipper.base());
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM printers WHERE name = ?", {std::string(c.name)}).as_int(), 0)
        << "a test stores nothing";

    // Saved as shown, the printer is stored with what was typed.
    browser.submit(net + ".querySelector('button.primary').click();");
    // Joins both columns into one text for a single comparison; for this kind of printer, lan_ip
    // holds the whole base address.
    EXPECT_EQ(db.scalar("SELECT kind || '|' || lan_ip FROM printers WHERE name = ?", {std::string(c.name)}).as_text(),
              "moonraker|" + klipper.base());

    // The LAN form's test keeps what was typed too (no printer answers there).
    browser.open(process.url(c.url));
    browser.submit(field(lan, "lan_name") + " = 'X1 Carbon';" + field(lan, "lan_serial") + " = '01S00C123456789';" +
                   field(lan, "lan_ip") + " = '127.0.0.1';" + field(lan, "lan_code") + " = 'abcd1234';" + lan +
                   ".querySelector('button[formaction$=\"/lan/testen\"]').click();");
    EXPECT_EQ(browser.evaluate(field(lan, "lan_name")), "X1 Carbon");
    EXPECT_EQ(browser.evaluate(field(lan, "lan_serial")), "01S00C123456789");
    EXPECT_EQ(browser.evaluate(field(lan, "lan_ip")), "127.0.0.1");
    EXPECT_EQ(browser.evaluate(field(lan, "lan_code")), "") << "a code never goes back into the page";
  }
}

}  // namespace
