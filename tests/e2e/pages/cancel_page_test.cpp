// The cancellation page in headless Chromium: its summary follows the stage
// and the amount the owner chooses before anything is sent, and says what the
// cancellation then records; the refund reference is asked for only where a
// card payment was refunded.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "browser.h"
#include "server_test.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using e2e::Browser;
using e2e::CHROMIUM;
using json = nlohmann::json;

class CancelPage : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-storno-chromium");
    start_server("norvelka-e2e-storno");
    if (HasFatalFailure()) return;
    sql::Connection db(data_dir / "database.db");
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"setup_completed", "1"},
                                                          {"invoice_mode", "extern"},
                                                          {"cancel_model", "flat"},
                                                          {"cancel_flat_amount", "14.53"},
                                                          {"cancel_flat_from", "2"},
                                                          {"cancel_goodwill_allowed", "1"},
                                                          {"cancel_fee_increase_allowed", "1"}})
      db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db.execute("INSERT INTO customers (id, name, customer_number) VALUES (1, 'Anna', 1)");
    db.execute(
        "INSERT INTO orders (id, order_number, customer_id, status, shipping_method, order_type) "
        "VALUES (1, 1, 1, 'in_arbeit', 'versand', 'individual')");
    db.execute(
        "INSERT INTO payments (order_id, amount, paid_at) VALUES (1, 20, '2026-12-01'), (1, 14.55, '2026-12-02')");
    db.commit();
  }
  sql::Row order() {
    sql::Connection db(data_dir / "database.db");
    return *db.query_one("SELECT einbehalt_betrag, erstattung_betrag, storno_stufe FROM orders WHERE id = 1");
  }
};

// The summary and the fee written beside each stage, after choosing it.
const char* const CHOOSE = R"JS(
  (function (index, typed) {
    var radios = document.querySelectorAll('[name=storno_stufe]');
    radios[index].click();
    var field = document.querySelector('[name=retained_amount]');
    field.value = typed;
    field.dispatchEvent(new Event('input', {bubbles: true}));
    var label = radios[index].closest('label').textContent;
    return {stages: radios.length, stufe: radios[index].value,
            fee: (label.match(/Stornoentgelt ([\d.,]+) €/) || [])[1],
            retained: document.querySelector('[data-summary=retained]').textContent,
            refund: document.querySelector('[data-summary=refund]').textContent};
  })
)JS";

TEST_F(CancelPage, SummaryFollowsTheChoiceAndMatchesWhatIsRecorded) {
  Browser browser(profile);
  browser.open(process.url("/auftraege/1/stornieren"));
  const auto choose = [&](int index, const std::string& typed) {
    return browser.evaluate(std::string(CHOOSE) + "(" + std::to_string(index) + ", " + json(typed).dump() + ")");
  };
  const json first = choose(0, "");
  ASSERT_GE(first["stages"].get<int>(), 2) << first.dump();
  // Paid 34,55 €; each stage keeps its own fee and gives back the rest.
  struct Case {
    int index;
    const char* typed;
    const char* retained;
    const char* refund;
  } cases[] = {
      {0, "", "0,00", "34,55"},
      {1, "", "14,53", "20,02"},
      {1, "5,5", "5,50", "29,05"},
      {1, "40", "40,00", "0,00"},
      {1, "abc", "14,53", "20,02"},
      {0, "1234", "1.234,00", "0,00"},
      // What the cancellation refuses leaves the stage's figures standing.
      {0, "1.234,00", "0,00", "34,55"},
      {1, "10,004", "14,53", "20,02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " '" + c.typed + "'");
    const json shown = choose(c.index, c.typed);
    if (!*c.typed) {
      EXPECT_EQ(shown["fee"], shown["retained"]) << shown.dump();
    }
    EXPECT_EQ(shown["retained"], c.retained) << shown.dump();
    EXPECT_EQ(shown["refund"], c.refund) << shown.dump();
  }

  // Sent as shown, the cancellation records what the summary said.
  const json shown = choose(1, "");
  browser.submit("document.getElementById('storno-form').requestSubmit();");
  const sql::Row stored = order();
  EXPECT_EQ(std::to_string(stored["storno_stufe"].as_int()), shown["stufe"].get<std::string>());
  EXPECT_DOUBLE_EQ(stored["einbehalt_betrag"].as_double(), 14.53);
  EXPECT_DOUBLE_EQ(stored["erstattung_betrag"].as_double(), 20.02);

  // Refunded by bank transfer: no card refund reference to type.
  browser.open(process.url("/auftraege/1"));
  EXPECT_EQ(browser.evaluate("document.body.textContent.indexOf('Erstattung vermerkt') >= 0"), true);
  EXPECT_EQ(browser.evaluate("!!document.querySelector('[name=stripe_refund_id]')"), false);
  {
    sql::Connection db(data_dir / "database.db");
    db.execute("UPDATE payments SET stripe_checkout_session_id = 'cs_test_1' WHERE order_id = 1");
    db.commit();
  }
  browser.open(process.url("/auftraege/1"));
  EXPECT_EQ(browser.evaluate("!!document.querySelector('[name=stripe_refund_id]')"), true);
}

// A refused amount brings the form back as it was filled: the message names
// the field, the stage and every typed value stay, and the summary reads the
// kept stage; nothing is stored.
TEST_F(CancelPage, RefusedAmountKeepsTheFilledForm) {
  Browser browser(profile);
  browser.open(process.url("/auftraege/1/stornieren"));
  browser.submit(R"JS(
    var form = document.getElementById('storno-form');
    document.querySelectorAll('[name=storno_stufe]')[1].click();
    form.querySelector('[name=storno_grund]').value = 'provider';
    form.querySelector('[name=retained_amount]').value = '10,004';
    form.querySelector('[name=kulanz_grund]').value = 'Kratzer';
    form.querySelector('[name=note]').value = 'bar zurück';
    form.requestSubmit();
  )JS");
  const json shown = browser.evaluate(R"JS(
    (function (form) {
      return {text: document.body.innerText.indexOf('Bitte beim einbehaltenen Betrag höchstens zwei Nachkommastellen angeben.') >= 0,
              stage: form.querySelector('[name=storno_stufe]:checked').value,
              grund: form.querySelector('[name=storno_grund]').value,
              retained: form.querySelector('[name=retained_amount]').value,
              reason: form.querySelector('[name=kulanz_grund]').value,
              note: form.querySelector('[name=note]').value,
              summary: document.querySelector('[data-summary=retained]').textContent};
    })(document.getElementById('storno-form'))
  )JS");
  EXPECT_EQ(shown, json({{"text", true},
                         {"stage", "2"},
                         {"grund", "provider"},
                         {"retained", "10,004"},
                         {"reason", "Kratzer"},
                         {"note", "bar zurück"},
                         // The refused amount is not taken as 10,00 either: the stage's fee stands.
                         {"summary", "14,53"}}))
      << shown.dump();
  EXPECT_TRUE(order()["storno_stufe"].is_null());
}

}  // namespace
