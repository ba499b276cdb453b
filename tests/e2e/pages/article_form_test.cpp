// The article form in headless Chromium: a sliced 3MF chosen for a new
// article is read by the page's script, fills print time and filament rows
// and offers its pictures for hiding; the saved article holds what the form showed.
// The article page's stock form books the colours its slots show.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser.h"
#include "common/temp_dir.h"
#include "server_test.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::Browser;
using e2e::CHROMIUM;

class ArticleFormTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-artikel-chromium");
    start_server("norvelka-e2e-artikel");
  }
};

fs::path fixture(const std::string& name) {
  return test_common::fixtures_dir() / "3mf" / name;
}

TEST_F(ArticleFormTest, SlicedUploadFillsTheFormAndIsSaved) {
  sql::Connection db(data_dir / "database.db");
  db.execute(
      "INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) "
      "VALUES ('Acme', 'PLA', 'Weiss', '#FFFFFF', 20)");
  db.commit();

  Browser browser(profile);
  browser.open(process.url("/artikel/neu"));
  browser.set_files("#new_files", {fixture("bambustudio_2.05_p1s_2colour.gcode.3mf").string()});
  // Choosing twice: the second choice's answer fills the form once.
  browser.set_files("#new_files", {fixture("bambustudio_2.05_p1s_2colour.gcode.3mf").string()});
  for (int i = 0; i < 200 && browser.evaluate("document.getElementById('print_hours').value") != "2,15"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#fil-rows .fil-row').length"), 2);
  EXPECT_EQ(browser.evaluate("document.getElementById('print_hours').value"), "2,15");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#read-thumbs input[name=hide_image]').length"), 1);
  // The stored white filament is guessed for the white slot.
  EXPECT_EQ(browser.evaluate("document.querySelector('#fil-rows .fil-row [name=fil_id]').value"), "1");
  EXPECT_NE(browser.evaluate("document.getElementById('cost-line').textContent"), "Selbstkosten: 0,00 €");

  browser.submit(R"JS(
    var form = document.getElementById('article-form');
    form.querySelector('[name=name]').value = 'Figur';
    form.querySelector('[name=price]').value = '12,50';
    document.querySelector('#read-thumbs input[name=hide_image]').checked = true;
    form.requestSubmit();
  )JS");
  const auto a = db.query_one("SELECT * FROM articles");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["name"].as_text(), "Figur");
  EXPECT_EQ((*a)["price"].as_double(), 12.5);
  EXPECT_EQ((*a)["print_hours"].as_double(), 2.15);
  EXPECT_EQ((*a)["hidden_images"].as_text(), "[\"bambustudio_2.05_p1s_2colour.gcode.3mf\"]");
  EXPECT_TRUE((*a)["thumb"].is_null());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM article_filaments").as_int(), 2);
  EXPECT_EQ(db.scalar("SELECT manufacturer FROM article_filaments WHERE slot = 1").as_text(), "Acme");
  // Saved again unchanged, a price of four digits keeps its value: the form
  // shows it without a thousands point, which no amount reading takes.
  db.execute("UPDATE articles SET price = 1234.5");
  db.commit();
  browser.open(process.url("/artikel/" + std::to_string((*a)["id"].as_int()) + "/bearbeiten"));
  EXPECT_EQ(browser.evaluate("document.getElementById('price').value"), "1234,50");
  browser.submit("document.getElementById('article-form').requestSubmit();");
  EXPECT_EQ(db.scalar("SELECT price FROM articles").as_double(), 1234.5);
  EXPECT_EQ(db.scalar("SELECT name FROM articles").as_text(), "Figur");

  // The reading left no copy behind.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir / "tmp", ec))
    EXPECT_NE(entry.path().filename().string().rfind("druckdaten-", 0), 0u) << entry.path();
}

TEST_F(ArticleFormTest, StockFormBooksTheColoursChosen) {
  sql::Connection db(data_dir / "database.db");
  for (const char* statement : {
           "INSERT INTO filaments (id, manufacturer, material, color) VALUES (1, 'X', 'PLA', 'Weiß'), "
           "(2, 'X', 'PLA', 'Schwarz'), (3, 'Y', 'PLA+', 'Rot')",
           "INSERT INTO articles (id, kind, name, stock_enabled) VALUES (1, 'druck', 'Drache', 1)",
           "INSERT INTO article_filaments (article_id, slot, grams, material, color) VALUES "
           "(1, 1, 10, 'PLA', 'Weiß'), (1, 2, 5, 'PLA', 'Schwarz')",
           "INSERT INTO article_stock_moves (article_id, combo, delta) VALUES (1, 'PLA|Weiß;PLA|Schwarz', 3)",
       })
    db.execute(statement);
  db.commit();
  const auto last_booking = [&] {
    const auto row = db.query_one("SELECT combo, delta FROM article_stock_moves ORDER BY id DESC LIMIT 1");
    return (*row)["combo"].as_text() + " " + std::to_string((*row)["delta"].as_int());
  };
  const auto choose = [](const std::string& id, const std::string& value) {
    return "var s = document.getElementById('" + id + "'); s.value = '" + value +
           "'; s.dispatchEvent(new Event('change', {bubbles: true}));";
  };

  Browser browser(profile);
  browser.open(process.url("/artikel/1"));
  // A slot changed after an existing combination was picked books the slots.
  browser.evaluate(choose("stock-combo", "PLA|Weiß;PLA|Schwarz"));
  browser.evaluate(choose("stock-fil-1", "3"));
  browser.submit(
      "document.getElementById('stock-delta').value = '5'; "
      "document.getElementById('stock-delta').form.requestSubmit();");
  EXPECT_EQ(last_booking(), "PLA+|Rot;PLA|Schwarz 5");
  EXPECT_NE(browser.evaluate("document.body.innerText").get<std::string>().find("Lager: +5 × Rot · Schwarz"),
            std::string::npos);

  // Picking a listed combination shows its colours in the slots and books it.
  browser.evaluate(choose("stock-combo", "PLA|Weiß;PLA|Schwarz"));
  EXPECT_EQ(browser.evaluate("document.getElementById('stock-fil-1').value + ',' + "
                             "document.getElementById('stock-fil-2').value"),
            "1,2");
  browser.submit(
      "document.getElementById('stock-delta').value = '-1'; "
      "document.getElementById('stock-delta').form.requestSubmit();");
  EXPECT_EQ(last_booking(), "PLA|Weiß;PLA|Schwarz -1");
}

}  // namespace
