// Pages in headless Chromium as the shop owner uses them: the order page,
// where only the offer button makes an offer (a request for the offer's PDF
// address, as a foreign page's image makes it, writes nothing), an offer that
// went out and changed since, a part without a price, and the mail settings,
// where a new server forgets the stored password.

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
using e2e::Browser;
using e2e::CHROMIUM;

class OfferAndMailPages : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-angebot-chromium");
    start_server("norvelka-e2e-angebot");
    if (HasFatalFailure()) return;
    sql::Connection db(data_dir / "database.db");
    for (const char* key : {"company_name", "company_owner_name", "company_street", "company_zip_code", "company_city",
                            "company_email", "company_tax_number"})
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, std::string("x-") + key});
    db.execute("INSERT INTO customers (id, name, customer_number, email) VALUES (1, 'Anna', 1, 'anna@example.org')");
    db.execute("INSERT INTO orders (id, order_number, customer_id, status) VALUES (1, 1, 1, 'angefragt')");
    db.execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (1, 'Vase', 25.0, 1)");
    db.commit();
  }
  sql::Value offer_number() {
    sql::Connection db(data_dir / "database.db");
    return db.scalar("SELECT offer_number FROM orders WHERE id = 1");
  }
  std::int64_t offer_events() {
    sql::Connection db(data_dir / "database.db");
    return db.scalar("SELECT COUNT(*) FROM order_status_history WHERE event_type = 'offer_created'").as_int();
  }
  std::string setting(const char* key) {
    sql::Connection db(data_dir / "database.db");
    const sql::Value v = db.scalar("SELECT value FROM settings WHERE key = ?", {std::string(key)});
    return v.is_null() ? "<none>" : v.as_text();
  }
};

TEST_F(OfferAndMailPages, OnlyTheOfferButtonMakesTheOffer) {
  Browser browser(profile);
  browser.open(process.url("/auftraege/1"));
  // What an image on another site does: a plain GET of the PDF address.
  EXPECT_EQ(
      browser.evaluate("var x = new XMLHttpRequest(); x.open('GET', '/auftraege/1/angebot/pdf?download=1', false);"
                       " x.send(); x.status"),
      200);
  EXPECT_TRUE(offer_number().is_null());
  EXPECT_EQ(offer_events(), 0);
  EXPECT_FALSE(fs::exists(data_dir / "kunden" / "K-0001" / "Auftrag-A-0001"));

  // The owner presses the button on the page.
  EXPECT_EQ(browser.evaluate("var b = Array.from(document.querySelectorAll('form button'))"
                             ".find(function (b) { return b.textContent.trim() === 'Angebot herunterladen'; });"
                             " b.form.method + ' ' + b.form.getAttribute('action')"),
            "post /auftraege/1/angebot/erstellen");
  browser.evaluate(
      "Array.from(document.querySelectorAll('form button')).find(function (b) {"
      " return b.textContent.trim() === 'Angebot herunterladen'; }).click(); true");
  // The offer is printed by the program's own browser before the answer comes.
  for (int i = 0; i < 600 && offer_number().is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(offer_number().is_null());
  EXPECT_EQ(offer_events(), 1);
  const std::string name = "Angebot-" + offer_number().as_text() + ".pdf";
  for (int i = 0; i < 100 && !fs::exists(data_dir / "kunden" / "K-0001" / "Auftrag-A-0001" / name); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::is_regular_file(data_dir / "kunden" / "K-0001" / "Auftrag-A-0001" / name));
}

// What the owner sees around an offer that went out: the edit form warns
// before a save, the order page says that the sent offer no longer matches
// and offers it anew, and the new offer takes a number of its own while the
// first file stays.
TEST_F(OfferAndMailPages, AChangedSentOfferIsMadeAnewUnderANewNumber) {
  const fs::path folder = data_dir / "kunden" / "K-0001" / "Auftrag-A-0001";
  const auto button = [](const std::string& text) {
    return "Array.from(document.querySelectorAll('form button')).find(function (b) { return b.textContent.trim() === " +
           nlohmann::json(text).dump() + "; })";
  };
  const auto shown = [](const std::string& selector) {
    return "(function () { var e = document.querySelector(" + nlohmann::json(selector).dump() +
           "); return e ? e.offsetParent !== null && e.textContent.trim() : false; })()";
  };
  Browser browser(profile);
  browser.open(process.url("/auftraege/1"));
  browser.submit(button("Als verschickt markieren") + ".click(); true");
  ASSERT_FALSE(offer_number().is_null());
  const std::string first = offer_number().as_text();

  browser.open(process.url("/auftraege/1/bearbeiten"));
  const nlohmann::json note = browser.evaluate(shown("#of-sent-offer"));
  ASSERT_TRUE(note.is_string()) << note;
  EXPECT_EQ(note.get<std::string>().rfind("Angebot " + first + " ist verschickt.", 0), 0u) << note;

  {
    sql::Connection db(data_dir / "database.db");
    db.execute("UPDATE order_items SET quantity = 25, item_price = 150 WHERE order_id = 1");
    db.commit();
  }
  browser.open(process.url("/auftraege/1"));
  const nlohmann::json outdated = browser.evaluate(shown("#offer-outdated"));
  ASSERT_TRUE(outdated.is_string()) << outdated;
  EXPECT_NE(outdated.get<std::string>().find("Angebot " + first + " verschickt wurde"), std::string::npos);
  // Only the new offer is offered for download, made by a button.
  EXPECT_EQ(browser.evaluate("Array.from(document.querySelectorAll('a')).some(function (a) {"
                             " return a.textContent.trim() === 'Angebot herunterladen'; })"),
            false);
  EXPECT_EQ(browser.evaluate(button("Neues Angebot herunterladen") + " !== undefined"), true);
  browser.submit(button("Neues Angebot als verschickt markieren") + ".click(); true");
  ASSERT_NE(offer_number().as_text(), first);
  EXPECT_TRUE(fs::is_regular_file(folder / ("Angebot-" + first + ".pdf")));
  EXPECT_TRUE(fs::is_regular_file(folder / ("Angebot-" + offer_number().as_text() + ".pdf")));
  EXPECT_EQ(browser.evaluate(shown("#offer-outdated")), false);
  EXPECT_EQ(browser.evaluate("document.body.textContent.indexOf('frühere Fassung') >= 0"), true);
}

// A part without a price: the page names it where the amount and the offer
// would stand, and offers no button that could only refuse.
TEST_F(OfferAndMailPages, APartWithoutAPriceIsNamedInsteadOfAnAmount) {
  {
    sql::Connection db(data_dir / "database.db");
    db.execute(
        "INSERT INTO order_items (order_id, description, price_suggestion, quantity) VALUES (1, 'Deckel', 3.64, 1)");
    db.commit();
  }
  Browser browser(profile);
  browser.open(process.url("/auftraege/1"));
  EXPECT_EQ(browser.evaluate("document.querySelector('#amount-missing').textContent.trim()"), "Preis fehlt");
  const nlohmann::json reason = browser.evaluate(
      "(function () { var e = document.querySelector('#offer-unpriced');"
      " return e && e.offsetParent !== null ? e.textContent.trim() : null; })()");
  EXPECT_EQ(reason,
            "Das Angebot lässt sich noch nicht erstellen: „Deckel“ hat keinen Preis. Bitte im Auftrag den Preis "
            "eintragen (auch 0,00 € ist ein Preis).");
  EXPECT_EQ(browser.evaluate("Array.from(document.querySelectorAll('section[aria-label=Angebot] a, "
                             "section[aria-label=Angebot] button')).map(function (e) { return e.textContent.trim(); })"
                             ".filter(function (t) { return /Angebot|Vorschau|verschickt/.test(t); }).length"),
            0);
  EXPECT_TRUE(offer_number().is_null());
}

TEST_F(OfferAndMailPages, ANewMailServerForgetsTheStoredPassword) {
  {
    sql::Connection db(data_dir / "database.db");
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"mail_provider", "custom"},
                                                          {"mail_smtp_host", "smtp.shop.example"},
                                                          {"mail_smtp_port", "465"},
                                                          {"mail_smtp_security", "ssl"},
                                                          {"confirmation_sender_email", "shop@example.org"},
                                                          {"confirmation_sender_app_password", "geheim"}})
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db.commit();
  }
  Browser browser(profile);
  browser.open(process.url("/einstellungen/?tab=firma"));
  // Sent back unchanged, the form keeps the password.
  browser.submit("document.querySelector('.settings-email-form').requestSubmit();");
  EXPECT_EQ(setting("confirmation_sender_app_password"), "geheim");
  // Another server without a new password: the stored one is forgotten, and the page says why.
  browser.submit(R"JS(
    var form = document.querySelector('.settings-email-form');
    form.querySelector('[name=mail_smtp_host]').value = 'mail.fremd.example';
    form.requestSubmit();
  )JS");
  EXPECT_EQ(setting("mail_smtp_host"), "mail.fremd.example");
  EXPECT_EQ(setting("confirmation_sender_app_password"), "");
  EXPECT_EQ(browser.evaluate("document.body.textContent.indexOf('das gespeicherte Passwort wurde entfernt') >= 0"),
            true);
}

}  // namespace
