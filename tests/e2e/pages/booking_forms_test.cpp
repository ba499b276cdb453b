// The manual payment form and the new-order form in headless Chromium: the
// page carries a one-time token, a normal submit books once, and the same
// filled-in page sent twice at once (a double click) books once as well, both
// posts ending on the same record's page. The expense form refuses a receipt
// of another kind and keeps what was typed. The new-invoice form's dates.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

class BookingFormsTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-buchung-chromium");
    start_server("norvelka-e2e-buchung");
  }
  static std::int64_t payments(sql::Connection& db) { return db.scalar("SELECT COUNT(*) FROM payments").as_int(); }
  // Fills the form of the loaded page as a person would.
  static void fill(Browser& browser, const std::string& amount) {
    browser.evaluate("document.querySelector('input[name=amount]').value = " + json(amount).dump() +
                     "; document.querySelector('[name=description]').value = 'Vase';"
                     "document.querySelector('select[name=payment_method_type]').selectedIndex = 1;");
  }
};

TEST_F(BookingFormsTest, ManualPaymentBooksOncePerPage) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  browser.open(process.url("/zahlungen/neu"));
  const json token =
      browser.evaluate("(document.querySelector('form input[type=hidden][name=form_token]') || {value: ''}).value");
  ASSERT_TRUE(token.is_string());
  EXPECT_FALSE(token.get<std::string>().empty());

  fill(browser, "12,50");
  browser.submit("document.querySelector('input[name=amount]').form.requestSubmit();");
  EXPECT_EQ(payments(db), 1);
  EXPECT_NE(browser.evaluate("location.pathname").get<std::string>(), "/zahlungen/neu");
  EXPECT_NE(browser.evaluate("document.body.innerText").get<std::string>().find("wurde erfasst"), std::string::npos);

  // A new page, its form sent twice at the same moment.
  browser.open(process.url("/zahlungen/neu"));
  fill(browser, "7,00");
  browser.evaluate(
      "window.sent = null;"
      "var f = document.querySelector('input[name=amount]').form;"
      "Promise.all([0, 1].map(() => fetch(f.action, {method: 'POST', body: new URLSearchParams(new FormData(f))})))"
      "  .then(rs => { window.sent = rs.map(r => r.status + ' ' + r.url); },"
      "        e => { window.sent = ['error ' + e]; });");
  json sent;
  for (int i = 0; i < 400 && (sent.is_null() || sent.empty()); ++i) {
    sent = browser.evaluate("window.sent");
    if (sent.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sent.is_array()) << sent.dump();
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[0].get<std::string>().rfind("200 ", 0), 0u) << sent.dump();
  EXPECT_EQ(payments(db), 2);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM payments WHERE amount = 7").as_int(), 1);
}

// The new-order form carries its token too: the filled-in page sent twice
// at once creates one order, both posts ending on its page.
TEST_F(BookingFormsTest, NewOrderFormCreatesOncePerPage) {
  sql::Connection db(data_dir / "database.db");
  db.execute(
      "INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (1, 'Anna', 'Weg 1', "
      "'12345', 'Ort')");
  db.commit();
  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  const json token =
      browser.evaluate("(document.querySelector('#of-form input[type=hidden][name=form_token]') || {value: ''}).value");
  ASSERT_TRUE(token.is_string());
  EXPECT_FALSE(token.get<std::string>().empty());
  // The status list offers what a new order may start with.
  EXPECT_EQ(browser.evaluate("Array.from(document.getElementById('status').options).map(o => o.value).join()"),
            "angefragt,in_arbeit");
  browser.evaluate(
      "var f = document.getElementById('of-form');"
      "f.querySelector('[name=customer_id]').value = f.querySelector('[name=customer_id] option:nth-child(2)').value;"
      "var d = f.querySelector('.of-part [name=item_description]');"
      "d.value = 'Vase'; d.dispatchEvent(new Event('change', {bubbles: true}));"
      // The form's own submit handler gathers the part rows, as a press of its button does.
      "f.dispatchEvent(new Event('submit', {cancelable: true}));"
      "window.sent = null;"
      "Promise.all([0, 1].map(() => fetch(f.action, {method: 'POST', body: new FormData(f)})))"
      "  .then(rs => { window.sent = rs.map(r => r.status + ' ' + new URL(r.url).pathname); },"
      "        e => { window.sent = ['error ' + e]; });");
  json sent;
  for (int i = 0; i < 400 && (sent.is_null() || sent.empty()); ++i) {
    sent = browser.evaluate("window.sent");
    if (sent.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sent.is_array()) << sent.dump();
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[0].get<std::string>().rfind("200 /auftraege/", 0), 0u) << sent.dump();
  EXPECT_NE(sent[0].get<std::string>(), "200 /auftraege/neu") << sent.dump();
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM orders").as_int(), 1);
}

// A receipt of a kind the program does not take: the page that comes back
// names the file and the kinds taken and keeps what was typed; no expense
// is booked.
TEST_F(BookingFormsTest, ExpenseWithAReceiptOfAnotherKindKeepsTheForm) {
  sql::Connection db(data_dir / "database.db");
  const fs::path folder = e2e::temp_dir("norvelka-e2e-beleg");
  const fs::path receipt = folder / "Quittung.txt";
  std::ofstream(receipt) << "Tankstelle 12,50";
  Browser browser(profile);
  browser.open(process.url("/ausgaben/neu"));
  browser.evaluate(
      "document.querySelector('[name=description]').value = 'Filament rot';"
      "document.querySelector('[name=amount]').value = '12,50';"
      "var s = document.querySelector('select[name=category]'); s.selectedIndex = s.options.length - 1;");
  browser.set_files("input[name=receipt]", {receipt.string()});
  browser.submit("document.querySelector('input[name=amount]').form.requestSubmit();");
  const std::string shown = browser.evaluate("document.body.innerText");
  EXPECT_NE(shown.find("\u201eQuittung.txt\u201c wird nicht als Beleg genommen. Belege k\u00f6nnen JPG-, PNG- oder "
                       "PDF-Dateien sein."),
            std::string::npos)
      << shown;
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=description]').value"), "Filament rot");
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=amount]').value"), "12,50");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM expenses").as_int(), 0);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The new invoice's offered due date follows its issue date until it is
// changed by hand; then it stays as typed.
TEST_F(BookingFormsTest, InvoiceDueDateFollowsTheIssueDate) {
  Browser browser(profile);
  browser.open(process.url("/rechnungen/neu"));
  const char* change_issue = R"JS(
    (function (date) {
      var issue = document.getElementById('issue_date');
      issue.value = date;
      issue.dispatchEvent(new Event('change', {bubbles: true}));
      return document.getElementById('due_date').value;
    }))JS";
  EXPECT_EQ(browser.evaluate(std::string(change_issue) + "('2025-01-10')"), "2025-01-24");
  EXPECT_EQ(browser.evaluate(std::string(change_issue) + "('2025-12-25')"), "2026-01-08");
  browser.evaluate("document.getElementById('due_date').value = '2026-02-28';");
  EXPECT_EQ(browser.evaluate(std::string(change_issue) + "('2025-12-01')"), "2026-02-28");
}

}  // namespace
