// The order form in headless Chromium, driven over the DevTools pipe: fill a
// print part and an article position, submit, and compare the stored rows.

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

class OrderFormTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-auftrag-chromium");
    start_server("norvelka-e2e-auftrag");
  }
};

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
    browser.submit(std::string(HELPERS) + R"JS(
      setField(form, 'notes', 'geprüft');
      form.requestSubmit();
    )JS");
    EXPECT_EQ(db.scalar("SELECT notes FROM orders WHERE id = ?", {id}).as_text(), "geprüft") << id;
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

}  // namespace
