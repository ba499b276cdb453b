// The order form in headless Chromium, driven over the DevTools pipe: fill a
// print part and an article position, submit, and compare the stored rows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

class OrderFormTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-auftrag-chromium");
    start_server("norvelka-e2e-auftrag");
  }
};

// Waits until the page's script has done what `condition` checks (an answer
// of the server it asked, the article list it fetched).
void wait_until(Browser& browser, const std::string& condition) {
  for (int i = 0; i < 200 && browser.evaluate("!!(" + condition + ")") != true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(browser.evaluate("!!(" + condition + ")"), true) << condition;
}

// The part rows fetch the article list; a picker is filled when it arrives.
const char* ARTICLES_LOADED = "document.querySelectorAll('[name=\"item_article_id\"] option').length > 1";

// Sets a field of the first part (or of the page) and tells the page.
const char* HELPERS = R"JS(
  function setField(root, name, value) {
    var el = root.querySelector('[name="' + name + '"]');
    el.value = value;
    el.dispatchEvent(new Event('change', {bubbles: true}));
  }
  var form = document.getElementById('of-form'), part = document.querySelector('.of-part');
)JS";

TEST_F(OrderFormTest, PrintPartAndArticlePositionAreStoredAsFilled) {
  sql::Connection db(data_dir / "database.db");
  db.execute(
      "INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (1, 'Anna', 'Weg 1', '12345', "
      "'Ort')");
  db.execute(
      "INSERT INTO articles (name, article_number, kind, stock_enabled, stock_min, print_hours) "
      "VALUES ('Vase', 1, 'druck', 1, 5, 1.5)");
  const std::int64_t article = db.last_insert_rowid();
  db.execute("INSERT INTO article_filaments (article_id, slot, material, color) VALUES (?, 1, 'PLA', 'Rot')",
             {article});
  db.execute("INSERT INTO article_stock_moves (article_id, combo, delta) VALUES (?, 'PLA|Rot', 6)", {article});
  db.commit();

  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(part, 'item_description', 'Vase');
    setField(part, 'item_quantity', '3');
    setField(part, 'item_filament_grams', '12,5');
    setField(part, 'item_filament_price_per_kg', '20');
    setField(part, 'item_print_time_hours', '2');
    setField(part, 'item_price', '10');
    setField(part, 'item_color_hex', 'd32f2f');
    setField(part, 'item_wish_label', 'Farbe');
    setField(part, 'item_wish_text', 'rot');
    setField(form, 'shipping_method', 'Paket');
    setField(form, 'shipping_cost', '4,90');
    form.requestSubmit();
  )JS");
  auto item = db.query_one("SELECT * FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["description"].as_text(), "Vase \u2013 Farbe: rot");
  EXPECT_EQ((*item)["quantity"].as_double(), 3);
  EXPECT_EQ((*item)["filament_grams"].as_double(), 37.5);
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 6);
  EXPECT_EQ((*item)["item_price"].as_double(), 30);
  EXPECT_EQ((*item)["material_cost"].as_double(), 0.75);
  EXPECT_EQ((*item)["color_hex"].as_text(), "#D32F2F");
  auto order = db.query_one("SELECT * FROM orders");
  EXPECT_EQ((*order)["shipping_cost"].as_double(), 4.9);

  browser.open(process.url("/auftraege/neu"));
  wait_until(browser, ARTICLES_LOADED);
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(form, 'order_type', 'standard');
    setField(part, 'item_article_id', form.querySelector('[name="item_article_id"] option:nth-child(2)').value);
    setField(part, 'item_quantity', '2');
    setField(part, 'item_unit_price', '15');
    form.requestSubmit();
  )JS");
  item = db.query_one("SELECT * FROM order_items ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["description"].as_text(), "Vase");
  EXPECT_EQ((*item)["article_id"].as_int(), article);
  EXPECT_EQ((*item)["stock_reserved"].as_int(), 2);
  EXPECT_EQ((*item)["item_price"].as_double(), 30);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM orders").as_int(), 2);
}

// The calculator hands over totals for the quantity; the form shows one
// piece, so saving does not multiply twice and 10.00 for 3 pieces stays 10.00.
TEST_F(OrderFormTest, CalculatorHandOverIsSavedWithItsTotals) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT INTO customers (customer_number, name) VALUES (1, 'Anna')");
  db.commit();
  Browser browser(profile);
  browser.open(process.url("/preisrechner/"));
  browser.evaluate(R"JS(
    fetch('/preisrechner/als-auftrag', {method: 'POST', redirect: 'manual', body: new URLSearchParams({parts: JSON.stringify([{
      description: 'Halter', quantity: '3', hours: '1,5', labor_minutes: '5', price_manual: '1', price: '3,3333',
      filaments: JSON.stringify([{material: 'PLA', color: 'Rot', grams: '12,5', price_per_kg: '20'},
                                 {material: 'PETG', color: 'Blau', grams: '2', price_per_kg: '30'}])}])})})
      .then(function () { document.title = 'fertig'; });
  )JS");
  for (int i = 0; i < 100 && browser.evaluate("document.title") != "fertig"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  browser.open(process.url("/auftraege/neu?aus=preisrechner"));
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(part, 'item_markup', '45');
    form.requestSubmit();
  )JS");
  const auto item = db.query_one("SELECT * FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["description"].as_text(), "Halter");
  EXPECT_EQ((*item)["quantity"].as_double(), 3);
  EXPECT_EQ((*item)["item_price"].as_double(), 10.0);
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 4.5);
  EXPECT_EQ((*item)["labor_minutes"].as_double(), 15);
  EXPECT_EQ((*item)["filament_grams"].as_double(), 43.5);
  EXPECT_EQ((*item)["material"].as_text(), "PLA, PETG");
}

// The edit form shows one piece of a part that stores totals; saved
// unchanged, the totals come back exactly, also when 10.00 does not divide
// by 3. A locked order with a final price and shipping saves unchanged prices.
TEST_F(OrderFormTest, EditSavedUnchangedKeepsTheFigures) {
  sql::Connection db(data_dir / "database.db");
  db.execute(
      "INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (1, 'Anna', 'Weg 1', '12345', "
      "'Ort')");
  const std::int64_t customer = db.last_insert_rowid();
  db.execute(
      "INSERT INTO orders (order_number, customer_id, status, order_type, shipping_method, shipping_cost) "
      "VALUES (1, ?, 'angefragt', 'individual', 'Paket', 4.9)",
      {customer});
  const std::int64_t open_order = db.last_insert_rowid();
  db.execute(
      "INSERT INTO order_items (order_id, sort_order, description, material, color, quantity, filament_grams, "
      "filament_price_per_kg, print_time_hours, item_price) VALUES (?, 0, 'Halter', 'PLA', 'Rot', 3, 40, 20, 4.5, "
      "10.0)",
      {open_order});
  db.execute(
      "INSERT INTO orders (order_number, customer_id, status, order_type, shipping_method, shipping_cost, final_price) "
      "VALUES (2, ?, 'in_arbeit', 'individual', 'Paket', 4.9, 25)",
      {customer});
  const std::int64_t locked_order = db.last_insert_rowid();
  db.execute(
      "INSERT INTO order_items (order_id, sort_order, description, quantity, filament_grams, print_time_hours, "
      "item_price) VALUES (?, 0, 'Schale', 3, 37.5, 2, 10.0)",
      {locked_order});
  db.execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, amount) "
      "VALUES ('R-1', ?, ?, '2026-01-01', '2026-01-15', 25)",
      {locked_order, customer});
  db.commit();

  Browser browser(profile);
  for (const std::int64_t id : {open_order, locked_order}) {
    browser.open(process.url("/auftraege/" + std::to_string(id) + "/bearbeiten"));
    // The invoiced order shows what its invoice prints as locked; notes and
    // print data stay open. The open order locks nothing.
    const bool invoiced = id == locked_order;
    EXPECT_EQ(browser.evaluate(R"JS(
      ["item_description", "item_quantity", "item_price", "item_unit_price", "item_wish_text", "shipping_method",
       "shipping_cost", "final_price"].map(function (n) { return document.querySelector('[name="' + n + '"]').readOnly; })
    )JS"),
              json(std::vector<bool>(8, invoiced)))
        << id;
    EXPECT_EQ(browser.evaluate(R"JS(
      [document.querySelector('[name="notes"]').readOnly, document.querySelector('[name="item_print_time_hours"]').readOnly]
    )JS"),
              json(std::vector<bool>{false, false}));
    EXPECT_EQ(browser.evaluate("!document.getElementById('of-add')"), invoiced) << id;
    // The invoice's customer is shown, not offered for a change.
    EXPECT_EQ(
        browser.evaluate(R"JS(
      [document.querySelector('[name="customer_id"]').type,
       !!document.getElementById('of-new-customer'),
       (document.getElementById('of-customer-locked') || {}).readOnly === true,
       (document.getElementById('of-customer-locked') || {}).value || ""]
    )JS"),
        invoiced ? json::array({"hidden", false, true, "Anna (Ort)"}) : json::array({"select-one", true, false, ""}))
        << id;
    EXPECT_EQ(browser.evaluate(R"JS(
      Array.prototype.some.call(document.querySelectorAll('.of-part button'), function (b) {
        return b.textContent === 'Teil entfernen' && !b.hidden; })
    )JS"),
              !invoiced)
        << id;
    browser.submit(std::string(HELPERS) + R"JS(
      setField(form, 'notes', 'geprüft');
      form.requestSubmit();
    )JS");
    EXPECT_EQ(db.scalar("SELECT notes FROM orders WHERE id = ?", {id}).as_text(), "geprüft") << id;
    EXPECT_NE(browser.evaluate("document.body.innerText").get<std::string>().find("Auftrag wurde aktualisiert."),
              std::string::npos)
        << id;
  }
  auto item = db.query_one("SELECT * FROM order_items WHERE order_id = ?", {open_order});
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["quantity"].as_double(), 3);
  EXPECT_EQ((*item)["filament_grams"].as_double(), 40);
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 4.5);
  EXPECT_EQ((*item)["item_price"].as_double(), 10.0);
  item = db.query_one("SELECT * FROM order_items WHERE order_id = ?", {locked_order});
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["filament_grams"].as_double(), 37.5);
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 2);
  EXPECT_EQ((*item)["item_price"].as_double(), 10.0);
  const auto order = db.query_one("SELECT final_price, shipping_cost FROM orders WHERE id = ?", {locked_order});
  EXPECT_EQ((*order)[0].as_double(), 25);
  EXPECT_EQ((*order)[1].as_double(), 4.9);
}

// Every stored column of the rows a query gives, exactly: numbers by their
// bits, texts byte for byte, with the column name.
std::vector<std::string> stored_rows(sql::Connection& db, const std::string& query) {
  std::vector<std::string> out;
  for (const sql::Row& row : db.query(query)) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const sql::Value& v = row[i];
      line += row.keys()[i] + "=";
      if (v.is_null()) {
        line += "NULL";
      } else if (v.is_int()) {
        line += "i" + std::to_string(v.as_int());
      } else if (v.is_double()) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "r%a", v.as_double());
        line += buffer;
      } else if (v.is_text()) {
        line += "t'" + v.as_text() + "'";
      } else {
        line += "blob";
      }
      line += "; ";
    }
    out.push_back(std::move(line));
  }
  return out;
}

fs::path fixture(const std::string& name) {
  return test_common::fixtures_dir() / "3mf" / name;
}

// A sliced 3MF chosen for a print part fills its print time and filament
// rows; the order saved from it carries print data and costs. A refused
// form sent again, and two unchanged saves of the edit form, leave every
// stored column as it was (the wish is not appended again, the margin
// shown for the stored markup gives the same markup back). Emptying the
// delivery-time field removes the stored override.
TEST_F(OrderFormTest, SlicedFileFillsThePartAndUnchangedSavesKeepEveryColumn) {
  sql::Connection db(data_dir / "database.db");
  db.execute(
      "INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (1, 'Anna', 'Weg 1', '12345', "
      "'Ort')");
  db.execute(
      "INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) "
      "VALUES ('Acme', 'PLA', 'Weiss', '#FFFFFF', 20)");
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('machine_rate_per_hour', '0.5')");
  db.commit();

  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  browser.set_files(".of-part input[type=file]", {fixture("bambustudio_2.05_p1s_2colour.gcode.3mf").string()});
  wait_until(browser, "document.querySelector('[name=\"item_print_time_hours\"]').value === '2,15'");
  EXPECT_EQ(browser.evaluate("document.querySelector('.of-read').textContent"),
            "bambustudio_2.05_p1s_2colour.gcode.3mf: 2,15 h, 1 Platte, 2 Filament(e)");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('.of-fil').length"), 2);
  // The stored white filament is guessed for the white slot.
  EXPECT_EQ(browser.evaluate("document.querySelector('.of-fil select').selectedOptions[0].textContent"),
            "Acme PLA Weiss");
  // Sent without a customer: refused, shown again with what was typed.
  browser.submit(std::string(HELPERS) + R"JS(
    setField(part, 'item_description', 'Halter');
    setField(part, 'item_quantity', '2');
    setField(part, 'item_wish_label', 'Gravur');
    setField(part, 'item_wish_text', 'Max');
    setField(form, 'shipping_method', 'Paket');
    setField(form, 'shipping_cost', '4,90');
    setField(form, 'delivery_override_days', '7');
    form.requestSubmit();
  )JS");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM orders").as_int(), 0);
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=\"item_description\"]').value"), "Halter");
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(part, 'item_markup', '45');
    form.requestSubmit();
  )JS");
  const auto item = db.query_one("SELECT * FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["description"].as_text(), "Halter \u2013 Gravur: Max");
  EXPECT_EQ((*item)["print_time_hours"].as_double(), 4.3);
  EXPECT_EQ((*item)["filament_grams"].as_double(), 64.2);
  EXPECT_EQ((*item)["material"].as_text(), "PLA");
  EXPECT_NEAR((*item)["markup_percent"].as_double(), 81.8182, 1e-4);
  EXPECT_GT((*item)["material_cost"].as_double(), 0);
  EXPECT_GT((*item)["machine_cost"].as_double(), 0);
  EXPECT_GT((*item)["price_suggestion"].as_double(), 0);
  const std::int64_t order_id = db.scalar("SELECT id FROM orders").as_int();
  EXPECT_EQ(db.scalar("SELECT delivery_override_days FROM orders").as_int(), 7);

  // updated_at records each save and is left out of the comparison.
  const std::string order_query = "SELECT * FROM orders";
  const auto order_columns = [&] {
    std::vector<std::string> rows = stored_rows(db, order_query);
    for (std::string& row : rows) {
      const auto at = row.find("updated_at=");
      row.erase(at, row.find("; ", at) + 2 - at);
    }
    return rows;
  };
  const auto orders_before = order_columns();
  const auto items_before = stored_rows(db, "SELECT * FROM order_items ORDER BY id");
  for (int save = 1; save <= 2; ++save) {
    browser.open(process.url("/auftraege/" + std::to_string(order_id) + "/bearbeiten"));
    EXPECT_EQ(browser.evaluate("document.querySelector('[name=\"item_description\"]').value"), "Halter") << save;
    browser.submit("document.getElementById('of-form').requestSubmit();");
    EXPECT_EQ(order_columns(), orders_before) << save;
    EXPECT_EQ(stored_rows(db, "SELECT * FROM order_items ORDER BY id"), items_before) << save;
  }

  browser.open(process.url("/auftraege/" + std::to_string(order_id) + "/bearbeiten"));
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'delivery_override_days', '');
    form.requestSubmit();
  )JS");
  EXPECT_TRUE(db.scalar("SELECT delivery_override_days FROM orders").is_null());
}

// What a refused upload is told, in the Part's words, on the page.
TEST_F(OrderFormTest, FilesWithoutPrintDataAreNamedOnThePartRow) {
  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"orcaslicer_2.3.0_project_unsliced.3mf", "nicht geslict \u2013 .gcode.3mf exportieren"},
      {"invalid_corrupt_archive.3mf",
       "\u201einvalid_corrupt_archive.3mf\u201c ist dem Inhalt nach keine 3MF-Datei. 3MF-Dateien sind ZIP-Archive "
       "\u2013 bitte die Datei im Slicer neu exportieren."},
  };
  for (const auto& [name, message] : cases) {
    browser.set_files(".of-part input[type=file]", {fixture(name).string()});
    const std::string expected = name + ": " + message;
    wait_until(browser, "document.querySelector('.of-read').textContent === " + json(expected).dump());
  }
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=\"item_print_time_hours\"]').value"), "");
}

// A standard position takes the price of the chosen article and the colour
// chosen per filament slot; stock is reserved from that colour. Inactive
// articles are not offered.
TEST_F(OrderFormTest, StandardPositionTakesArticlePriceAndColourChoice) {
  sql::Connection db(data_dir / "database.db");
  db.execute(
      "INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (1, 'Anna', 'Weg 1', '12345', "
      "'Ort')");
  db.execute(
      "INSERT INTO articles (name, article_number, kind, price, stock_enabled, print_hours) "
      "VALUES ('Anhänger', 1, 'druck', 14.9, 1, 0.5)");
  const std::int64_t article = db.last_insert_rowid();
  db.execute("INSERT INTO article_filaments (article_id, slot, material, color, grams) VALUES (?, 1, 'PLA', 'Rot', 10)",
             {article});
  db.execute("INSERT INTO article_stock_moves (article_id, combo, delta) VALUES (?, 'PLA|Blau', 5)", {article});
  db.execute("INSERT INTO articles (name, article_number, kind, price, active) VALUES ('Alt', 2, 'druck', 9, 0)");
  db.execute(
      "INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) "
      "VALUES ('Acme', 'PLA', 'Blau', '#0000FF', 20)");
  db.commit();

  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  wait_until(browser, ARTICLES_LOADED);
  EXPECT_EQ(browser.evaluate("Array.prototype.map.call(document.querySelectorAll('[name=\"item_article_id\"] option'), "
                             "function (o) { return o.textContent; }).join('|')"),
            "\u2013 kein Artikel \u2013|ART-0001 Anhänger \u2013 14,90 \u20ac");
  browser.evaluate(std::string(HELPERS) + R"JS(
    setField(form, 'order_type', 'standard');
    setField(part, 'item_article_id', form.querySelector('[name="item_article_id"] option:nth-child(2)').value);
  )JS");
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=\"item_unit_price\"]').value"), "14,90");
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=\"item_description\"]').value"), "Anhänger");
  browser.submit(std::string(HELPERS) + R"JS(
    var slot = part.querySelector('.of-colors select');
    slot.value = Array.prototype.find.call(slot.options, function (o) { return o.textContent === 'PLA Blau'; }).value;
    slot.dispatchEvent(new Event('change', {bubbles: true}));
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(part, 'item_quantity', '3');
    setField(form, 'shipping_method', 'Paket');
    setField(form, 'shipping_cost', '4,90');
    form.requestSubmit();
  )JS");
  const auto item = db.query_one("SELECT * FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_NEAR((*item)["item_price"].as_double(), 44.70, 1e-9);
  EXPECT_EQ((*item)["stock_reserved"].as_int(), 3);
  const json colors = json::parse((*item)["article_colors"].as_text());
  ASSERT_EQ(colors.size(), 1u);
  EXPECT_EQ(colors[0]["color"], "Blau");
  EXPECT_TRUE((*item)["print_time_hours"].is_null());
  const std::int64_t order_id = db.scalar("SELECT id FROM orders").as_int();

  // Saved again unchanged, the position keeps its price, colours and reservation.
  const auto before = stored_rows(db, "SELECT * FROM order_items");
  browser.open(process.url("/auftraege/" + std::to_string(order_id) + "/bearbeiten"));
  // The stored article stands in the picker before the list arrives; the
  // colour choice appears once the list is there.
  wait_until(browser, "document.querySelector('.of-colors select')");
  EXPECT_EQ(browser.evaluate("document.querySelector('.of-colors select').selectedOptions[0].textContent"), "PLA Blau");
  browser.submit("document.getElementById('of-form').requestSubmit();");
  EXPECT_EQ(stored_rows(db, "SELECT * FROM order_items"), before);
}

// A print part linked to an article takes the article's price per piece
// as its piece price, editable: another article replaces it while nobody
// changed it, a typed price stays. The stored order prints that price.
TEST_F(OrderFormTest, PrintPartTakesTheArticlesPrice) {
  sql::Connection db(data_dir / "database.db");
  db.execute(
      "INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (1, 'Anna', 'Weg 1', '12345', "
      "'Ort')");
  db.execute("INSERT INTO articles (name, article_number, kind, price) VALUES ('Schlüsselanhänger', 1, 'druck', 12.9)");
  db.execute("INSERT INTO articles (name, article_number, kind, price) VALUES ('Vase', 2, 'druck', 20)");
  db.commit();

  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  wait_until(browser, ARTICLES_LOADED);
  const std::string price = "document.querySelector('[name=\"item_price\"]').value";
  browser.evaluate(std::string(HELPERS) + R"JS(
    setField(part, 'item_article_id', form.querySelector('[name="item_article_id"] option:nth-child(2)').value);
  )JS");
  EXPECT_EQ(browser.evaluate(price), "12,90");
  browser.evaluate(std::string(HELPERS) + R"JS(
    setField(part, 'item_article_id', form.querySelector('[name="item_article_id"] option:nth-child(3)').value);
  )JS");
  EXPECT_EQ(browser.evaluate(price), "20,00") << "an unchanged price follows the article";
  browser.evaluate(std::string(HELPERS) + R"JS(
    setField(part, 'item_price', '18');
    setField(part, 'item_article_id', form.querySelector('[name="item_article_id"] option:nth-child(2)').value);
  )JS");
  EXPECT_EQ(browser.evaluate(price), "18") << "a typed price stays";
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(part, 'item_price', '');
    setField(part, 'item_article_id', form.querySelector('[name="item_article_id"] option:nth-child(2)').value);
    setField(part, 'item_quantity', '5');
    form.requestSubmit();
  )JS");
  const auto item = db.query_one("SELECT description, item_price, quantity FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)[0].as_text(), "Schlüsselanhänger");
  EXPECT_DOUBLE_EQ((*item)[1].as_double(), 64.5);
  EXPECT_DOUBLE_EQ((*item)[2].as_double(), 5);
}

// "Neuer Kunde" creates the customer from the order form and chooses it;
// a taken e-mail address is refused with the other customer offered.
TEST_F(OrderFormTest, QuickCustomerIsCreatedAndChosen) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT INTO customers (customer_number, name, email) VALUES (1, 'Anna', 'anna@example.org')");
  db.commit();
  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  browser.evaluate(R"JS(
    document.getElementById('of-new-customer').click();
    document.getElementById('qc-name').value = 'Zweitanna';
    document.getElementById('qc-email').value = 'anna@example.org';
    document.getElementById('of-quick-save').click();
  )JS");
  wait_until(browser, "document.getElementById('of-quick-message').textContent !== ''");
  EXPECT_NE(browser.evaluate("document.getElementById('of-quick-message').textContent").get<std::string>().find("Anna"),
            std::string::npos);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM customers").as_int(), 1);

  browser.evaluate(R"JS(
    document.getElementById('qc-name').value = 'Berta';
    document.getElementById('qc-email').value = '';
    document.getElementById('qc-city').value = 'Ort';
    document.getElementById('of-quick-save').click();
  )JS");
  wait_until(browser, "document.getElementById('of-quick-customer').hidden");
  const auto berta = db.query_one("SELECT id, city FROM customers WHERE name = 'Berta'");
  ASSERT_TRUE(berta);
  EXPECT_EQ((*berta)[1].as_text(), "Ort");
  EXPECT_EQ(browser.evaluate("document.getElementById('customer_id').selectedOptions[0].textContent"), "Berta (Ort)");
  browser.submit(std::string(HELPERS) + R"JS(
    setField(part, 'item_description', 'Schale');
    form.requestSubmit();
  )JS");
  EXPECT_EQ(db.scalar("SELECT customer_id FROM orders").as_int(), (*berta)[0].as_int());
}

// The calculator reads a sliced 3MF into a part, and costs a part as the
// order will: the packaging is a cost per order, shared by the parts, not
// one per piece. Its self cost for the quantity is the price suggestion of
// the order part it hands over.
TEST_F(OrderFormTest, CalculatorReadsPrintFilesAndCostsLikeTheOrder) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT INTO customers (customer_number, name) VALUES (1, 'Anna')");
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('machine_rate_per_hour', '10')");
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('packaging_cost_per_order', '1.5')");
  db.commit();
  Browser browser(profile);
  browser.open(process.url("/preisrechner/"));
  browser.set_files("[data-role=print-file]", {fixture("bambustudio_2.05_p1s_2colour.gcode.3mf").string()});
  wait_until(browser, "document.querySelector('.qc-fields [data-name=\"hours\"]').value === '2,15'");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('.qc-row').length"), 2);
  EXPECT_EQ(browser.evaluate("document.querySelector('.qc-row [data-name=\"grams\"]').value"), "23,4");

  browser.evaluate(R"JS(
    var set = function (name, value) {
      var i = document.querySelector('.qc-fields [data-name="' + name + '"]');
      i.value = value;
      i.dispatchEvent(new Event('input', {bubbles: true}));
    };
    document.querySelectorAll('.qc-row').forEach(function (r) { r.remove(); });
    set('description', 'Halter'); set('hours', '1'); set('quantity', '2'); set('markup_input', '60');
  )JS");
  const std::string result = browser.evaluate("document.querySelector('.qc-result').textContent");
  EXPECT_NE(result.find("Selbstkosten (2 Stück): 21,50 €"), std::string::npos) << result;
  EXPECT_NE(result.find("Preis gesamt (2 Stück): 34,40 €"), std::string::npos) << result;

  browser.submit("document.getElementById('qc-form').requestSubmit();");
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    form.requestSubmit();
  )JS");
  const auto item = db.query_one("SELECT price_suggestion, markup_percent, item_price FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)[0].as_double(), 21.5);
  EXPECT_EQ((*item)[1].as_double(), 60);
  // The price the calculator showed is the order's, not the bare self cost.
  EXPECT_EQ((*item)[2].as_double(), 34.4);
}

// A print part shows its price with the markup beside its self cost and
// fills it in as the piece price, which stays editable; a shipping option
// chosen brings its configured price. Both are what the order is charged.
TEST_F(OrderFormTest, PiecePriceCarriesTheMarkupAndShippingItsPrice) {
  sql::Connection db(data_dir / "database.db");
  db.execute(
      "INSERT INTO customers (customer_number, name, street, zip_code, city) VALUES (1, 'Anna', 'Weg 1', '12345', "
      "'Ort')");
  for (
      const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
          {"pricing_mode", "marge"},
          {"pricing_percent", "40"},
          {"machine_rate_per_hour", "0"},
          {"failure_buffer_percent", "0"},
          {"labor_rate_per_hour", "0"},
          {"packaging_cost_per_order", "0"},
          {"shipping_options",
           R"([{"name": "DHL", "methods": [{"name": "Paket bis 5 kg", "price": 6.49}, {"name": "Päckchen", "price": 4.19}]}])"}})
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
  db.commit();

  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  const auto state = [&] {
    return browser.evaluate(R"JS(
      [document.querySelector('.of-cost').textContent, document.querySelector('[name="item_price"]').value,
       document.getElementById('shipping_provider').value, document.getElementById('shipping_cost').value]
    )JS");
  };
  // 472,5 g at 20 €/kg cost 9,45 €; at a margin of 40 % the piece is 15,75 €.
  browser.evaluate(std::string(HELPERS) + R"JS(
    setField(part, 'item_description', 'Vase');
    setField(part, 'item_filament_grams', '472,5');
    setField(part, 'item_filament_price_per_kg', '20');
    setField(part, 'item_markup', '40');
    setField(form, 'shipping_method', 'Päckchen');
  )JS");
  EXPECT_EQ(state(), json({"Selbstkosten: 9,45 € · mit 40 % Marge: 15,75 € je Stück", "15,75", "DHL", "4,19"}));
  // Another choice replaces what was filled in, and the price follows the figures.
  browser.evaluate(std::string(HELPERS) + R"JS(
    setField(form, 'shipping_method', 'Paket bis 5 kg');
    setField(part, 'item_quantity', '2');
    setField(part, 'item_filament_grams', '500');
  )JS");
  EXPECT_EQ(state(),
            json({"Selbstkosten (2 Stück): 20,00 € · mit 40 % Marge: 16,67 € je Stück", "16,67", "DHL", "6,49"}));
  // What the owner types stays.
  browser.evaluate(std::string(HELPERS) + R"JS(
    setField(part, 'item_price', '17');
    setField(form, 'shipping_cost', '5,50');
    setField(part, 'item_filament_grams', '472,5');
    setField(form, 'shipping_method', 'Päckchen');
  )JS");
  EXPECT_EQ(state(), json({"Selbstkosten (2 Stück): 18,90 € · mit 40 % Marge: 15,75 € je Stück", "17", "DHL", "5,50"}));
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(part, 'item_price', '');
    setField(part, 'item_quantity', '1');
    setField(form, 'shipping_cost', '');
    setField(form, 'shipping_method', 'Paket bis 5 kg');
    form.requestSubmit();
  )JS");
  const auto item = db.query_one("SELECT price_suggestion, item_price FROM order_items");
  ASSERT_TRUE(item);
  // The stored suggestion stays the self cost; the piece price carries the margin.
  EXPECT_EQ((*item)[0].as_double(), 9.45);
  EXPECT_EQ((*item)[1].as_double(), 15.75);
  const auto order = db.query_one("SELECT id, shipping_provider, shipping_method, shipping_cost FROM orders");
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)[1].as_text(), "DHL");
  EXPECT_EQ((*order)[2].as_text(), "Paket bis 5 kg");
  EXPECT_EQ((*order)[3].as_double(), 6.49);
  // The order page shows the price with the margin beside the self cost.
  const std::string page = browser.evaluate("document.body.innerText");
  EXPECT_NE(page.find("mit 40 % Marge: 15,75 €"), std::string::npos) << page;
  EXPECT_NE(page.find("22,24 €"), std::string::npos) << "amount with shipping: " << page;
}

// A part whose sliced 3MF was stored without its print data (as orders
// saved before the form read the files) gets them from the edit form: the
// stored file is read on request and the save costs the part.
TEST_F(OrderFormTest, StoredPrintFileFillsThePartOnTheEditForm) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT INTO customers (customer_number, name) VALUES (1, 'Anna')");
  db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('machine_rate_per_hour', '0.5')");
  db.commit();
  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  browser.set_files(".of-part input[type=file]", {fixture("bambustudio_2.05_p1s_2colour.gcode.3mf").string()});
  wait_until(browser, "document.querySelector('[name=\"item_print_time_hours\"]').value === '2,15'");
  browser.submit(std::string(HELPERS) + R"JS(
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
    setField(part, 'item_description', 'Halter');
    form.requestSubmit();
  )JS");
  db.execute(
      "UPDATE order_items SET print_time_hours = NULL, filament_grams = NULL, filaments = NULL, material = NULL, "
      "color = NULL, color_hex = NULL, machine_cost = NULL, price_suggestion = NULL");
  db.commit();
  const std::int64_t order_id = db.scalar("SELECT id FROM orders").as_int();

  browser.open(process.url("/auftraege/" + std::to_string(order_id) + "/bearbeiten"));
  EXPECT_EQ(browser.evaluate("document.querySelector('.of-stored-files a').textContent"),
            "bambustudio_2.05_p1s_2colour.gcode.3mf");
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=\"item_print_time_hours\"]').value"), "");
  browser.evaluate("document.querySelector('.of-stored-files button').click()");
  wait_until(browser, "document.querySelector('[name=\"item_print_time_hours\"]').value === '2,15'");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('.of-fil').length"), 2);
  browser.submit("document.getElementById('of-form').requestSubmit();");
  const auto item = db.query_one("SELECT print_time_hours, filament_grams, machine_cost FROM order_items");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)[0].as_double(), 2.15);
  EXPECT_EQ((*item)[1].as_double(), 32.1);
  EXPECT_EQ((*item)[2].as_double(), 1.08);
}

}  // namespace
