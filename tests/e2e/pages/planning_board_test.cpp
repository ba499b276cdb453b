// The planning board in headless Chromium: the page script sends plans and
// blocked times to the server, shows refusals, and the reloaded board shows
// what was stored.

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

class PlanningBoardTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-planung-chromium");
    start_server("norvelka-e2e-planung");
  }
};

// Script errors of the page end up in the title, where the test sees them.
const char* WATCH = "window.addEventListener('error', function (e) { document.title = 'Fehler: ' + e.message; });";

std::string wait_for(Browser& browser, const std::string& expression) {
  for (int i = 0; i < 100; ++i) {
    const nlohmann::json value = browser.evaluate(expression);
    if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// The slot texts in the board cell of a day and printer.
std::string cell(Browser& browser, const std::string& day, const std::string& printer) {
  return browser
      .evaluate("(function () { var td = document.querySelector('td[data-day=\"" + day + "\"][data-printer=\"" +
                printer +
                "\"]'); return td ? Array.from(td.querySelectorAll('.slot')).map(function (s) { return "
                "s.textContent; }).join('|') : 'keine Zelle'; })()")
      .get<std::string>();
}

TEST_F(PlanningBoardTest, PartsAndBlockedTimesArePlannedOnThePage) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT INTO customers (customer_number, name) VALUES (1, 'Anna')");
  db.execute("INSERT INTO orders (order_number, customer_id, status) VALUES (7, ?, 'in_arbeit')",
             {db.last_insert_rowid()});
  const std::int64_t order = db.last_insert_rowid();
  db.execute("INSERT INTO order_items (order_id, description, print_time_hours) VALUES (?, 'Halter', 4.5)", {order});
  const std::int64_t part = db.last_insert_rowid();
  db.execute("INSERT INTO printers (name, sort_order) VALUES ('X1C', 1)");
  const std::string first = std::to_string(db.last_insert_rowid());
  db.execute("INSERT INTO printers (name, sort_order) VALUES ('P1S', 2)");
  const std::string second = std::to_string(db.last_insert_rowid());
  db.commit();
  auto planned = [&] {
    return db.query_one("SELECT planned_start, planned_printer_id FROM order_items WHERE id = ?", {part});
  };

  Browser browser(profile);
  const std::string board = process.url("/planung/?datum=2030-W10");  // 4 to 10 March 2030
  browser.open(board);
  browser.evaluate(WATCH);
  EXPECT_EQ(browser.evaluate("document.querySelector('.unplanned').textContent.indexOf('A-0007') >= 0"), true);
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#board-body tr').length"), 2);
  EXPECT_EQ(browser.evaluate("document.getElementById('week-title').textContent"),
            "Woche vom 04.03.2030 bis 10.03.2030");

  // The order number leads to the order page and back, in the list and in the editor.
  const std::string order_page = "/auftraege/" + std::to_string(order) + "?back=%2Fplanung%2F%3Fdatum%3D2030-W10";
  EXPECT_EQ(browser.evaluate("document.querySelector('.unplanned a').getAttribute('href')"), order_page);

  // Planned through the form on a printer.
  browser.evaluate("document.querySelector('.js-select').click()");
  EXPECT_EQ(browser.evaluate("document.querySelector('#part-info a').getAttribute('href')"), order_page);
  browser.submit(
      "document.getElementById('part-start').value = '2030-03-05T09:30';"
      "document.getElementById('part-printer').value = '" +
      second +
      "';"
      "document.getElementById('part-form').requestSubmit();");
  auto row = planned();
  EXPECT_EQ((*row)["planned_start"].as_text(), "2030-03-05T09:30");
  EXPECT_EQ(std::to_string((*row)["planned_printer_id"].as_int()), second);
  EXPECT_EQ(cell(browser, "2030-03-05", second), "09:30–14:00A-0007 Halter");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('.unplanned li').length"), 0);

  // Moved by drag and drop onto another day and printer; the time of day stays.
  browser.submit("(function () { var dt = new DataTransfer(); dt.setData('text/plain', 'part:" + std::to_string(part) +
                 "');"
                 "document.querySelector('td[data-day=\"2030-03-07\"][data-printer=\"" +
                 first +
                 "\"]')"
                 ".dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true})); })()");
  row = planned();
  EXPECT_EQ((*row)["planned_start"].as_text(), "2030-03-07T09:30");
  EXPECT_EQ(std::to_string((*row)["planned_printer_id"].as_int()), first);

  // A refused blocked time: the server's message on the page, nothing stored.
  browser.evaluate(
      "document.getElementById('block-new').click();"
      "document.getElementById('block-title').value = 'Wartung';"
      "document.getElementById('block-start').value = '2030-03-06T22:00';"
      "document.getElementById('block-hours').value = '240,5';"
      "document.getElementById('block-form').requestSubmit();");
  EXPECT_EQ(wait_for(browser,
                     "document.getElementById('plan-message').hidden ? '' : "
                     "document.getElementById('plan-message').textContent"),
            "Die Dauer muss zwischen 15 Minuten und 240 Stunden liegen.");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM printer_blocks").as_int(), 0);

  // Accepted: across midnight it shows on both days, on no particular printer.
  browser.submit(
      "document.getElementById('block-hours').value = '3';"
      "document.getElementById('block-form').requestSubmit();");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM printer_blocks").as_int(), 1);
  EXPECT_EQ(cell(browser, "2030-03-06", ""), "22:00 – Do 01:00Wartung");
  EXPECT_EQ(cell(browser, "2030-03-07", ""), "bis Do 01:00Wartung");

  // Deleted after the confirmation.
  browser.evaluate("window.confirm = function () { return true; }; document.querySelector('.slot.block').click();");
  browser.submit("document.getElementById('block-delete').click();");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM printer_blocks").as_int(), 0);

  // Taken out of the plan again.
  browser.evaluate("document.querySelector('.slot.part').click();");
  browser.submit("document.getElementById('part-clear').click();");
  row = planned();
  EXPECT_TRUE((*row)["planned_start"].is_null());
  EXPECT_TRUE((*row)["planned_printer_id"].is_null());
  EXPECT_EQ(browser.evaluate("document.title").get<std::string>().rfind("Fehler", 0), std::string::npos);
}

}  // namespace
