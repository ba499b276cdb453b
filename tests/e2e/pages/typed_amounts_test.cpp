// Amounts typed as a person types them, in headless Chromium: an amount
// written with a thousands point is refused on the invoice form and on the
// article form with a German message that says how to write it; the form
// comes back as typed, and nothing is issued or changed. Goods sold by the
// metre are charged to the cent, print parts are made in whole pieces, and
// an accessory's price keeps its finer places.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "browser.h"
#include "server_test.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using e2e::Browser;
using e2e::CHROMIUM;

constexpr const char* HINT = "ohne Tausenderpunkt, z. B. 1234,56";

class TypedAmountsTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-betraege-chromium");
    start_server("norvelka-e2e-betraege");
  }
  static std::string text(Browser& browser) { return browser.evaluate("document.body.innerText").get<std::string>(); }
};

TEST_F(TypedAmountsTest, ThousandsPointIsRefusedAndTheFormKept) {
  sql::Connection db(data_dir / "database.db");
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"company_owner_name", "Jana Druck"},
                                   {"company_street", "Weg 1"},
                                   {"company_zip_code", "12345"},
                                   {"company_city", "Ort"},
                                   {"company_email", "shop@example.org"},
                                   {"company_tax_number", "12/345/67890"}})
    db.execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               {key, value});
  db.execute(
      "INSERT INTO customers (name, street, zip_code, city, email) VALUES ('Anna', 'Weg 2', '12345', 'Ort', "
      "'anna@example.org')");
  db.execute("INSERT INTO articles (kind, name, price, article_number, active) VALUES ('druck', 'Vase', 10, 1, 1)");
  db.commit();

  // The free invoice: the first line at "1.234,56", the second at "4,90".
  Browser browser(profile);
  browser.open(process.url("/rechnungen/neu"));
  browser.submit(R"JS(
    var form = document.querySelector('input[name=item_price]').form;
    var customer = form.querySelector('[name=customer_id]');
    customer.value = customer.querySelector('option[value]:not([value=""])').value;
    var descriptions = form.querySelectorAll('[name=item_description]');
    var prices = form.querySelectorAll('[name=item_price]');
    descriptions[0].value = 'Gehäuse'; prices[0].value = '1.234,56';
    if (descriptions.length > 1) { descriptions[1].value = 'Versand'; prices[1].value = '4,90'; }
    form.requestSubmit();
  )JS");
  std::string page = text(browser);
  EXPECT_NE(page.find("Position \u201eGehäuse\u201c"), std::string::npos) << page.substr(0, 600);
  EXPECT_NE(page.find(HINT), std::string::npos) << page.substr(0, 600);
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=item_price]').value"), "1.234,56");
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=item_description]').value"), "Gehäuse");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM invoices").as_int(), 0);

  // Written as the message says, the invoice is issued with both lines.
  browser.submit(R"JS(
    var price = document.querySelector('[name=item_price]');
    price.value = '1234,56';
    price.form.requestSubmit();
  )JS");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM invoices").as_int(), 1) << text(browser).substr(0, 600);

  // The article: its stored 10 € stays, the form shows what was typed.
  browser.open(process.url("/artikel/1/bearbeiten"));
  EXPECT_EQ(browser.evaluate("document.getElementById('price').value"), "10,00");
  browser.submit(R"JS(
    var form = document.getElementById('article-form');
    form.querySelector('[name=price]').value = '1.234,56';
    form.querySelector('[name=name]').value = 'Vase groß';
    form.requestSubmit();
  )JS");
  page = text(browser);
  EXPECT_NE(page.find(HINT), std::string::npos) << page.substr(0, 600);
  EXPECT_EQ(browser.evaluate("document.getElementById('price').value"), "1.234,56");
  EXPECT_EQ(browser.evaluate("document.getElementById('name').value"), "Vase groß");
  EXPECT_EQ(db.scalar("SELECT price FROM articles WHERE id = 1").as_double(), 10.0);
  EXPECT_EQ(db.scalar("SELECT name FROM articles WHERE id = 1").as_text(), "Vase");
}

// Stored numbers shown back on the order form in German notation with the
// decimals each field means: money with two, a saved single piece as 1, a
// rate without the noise of binary fractions.
TEST_F(TypedAmountsTest, OrderFormShowsStoredNumbersAsTheyMean) {
  sql::Connection db(data_dir / "database.db");
  db.execute("INSERT INTO customers (name) VALUES ('Anna')");
  db.execute(
      "INSERT INTO orders (customer_id, order_number, status, order_type, shipping_provider, shipping_method, "
      "shipping_cost) VALUES (1, 1, 'angefragt', 'individual', 'DHL', 'Paket', 4.5)");
  db.execute(
      "INSERT INTO order_items (order_id, description, filament_grams, filament_price_per_kg, item_price, quantity) "
      "VALUES (1, 'Halter', 20, 19.990000000000002, 12.9, NULL)");
  db.commit();
  Browser browser(profile);
  browser.open(process.url("/auftraege/1/bearbeiten"));
  const auto value = [&](const std::string& name) {
    return browser.evaluate("document.querySelector('.of-print [name=" + name + "], [name=" + name + "]').value");
  };
  EXPECT_EQ(value("item_price"), "12,90");
  EXPECT_EQ(value("item_quantity"), "1");
  EXPECT_EQ(value("item_filament_price_per_kg"), "19,99");
  EXPECT_EQ(browser.evaluate("document.getElementById('shipping_cost').value"), "4,50");
  // Saved unchanged, nothing changes.
  browser.submit("document.getElementById('shipping_cost').form.requestSubmit();");
  EXPECT_EQ(db.scalar("SELECT item_price FROM order_items").as_double(), 12.9);
  EXPECT_TRUE(db.scalar("SELECT quantity FROM order_items").is_null());
  EXPECT_EQ(db.scalar("SELECT shipping_cost FROM orders").as_double(), 4.5);
}

// Goods sold by the metre: 1,5 × 0,99 € is taken, its line is the amount to
// the cent (1,49 €) on the order, on its edit form saved unchanged and on
// its invoice. A print part is made in whole pieces: 1,5 is refused naming
// the part, with the form as typed, and never made as 2 at twice the price.
TEST_F(TypedAmountsTest, MetreGoodsToTheCentAndPrintPartsInWholePieces) {
  sql::Connection db(data_dir / "database.db");
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"company_owner_name", "Jana Druck"},
                                   {"company_street", "Weg 1"},
                                   {"company_zip_code", "12345"},
                                   {"company_city", "Ort"},
                                   {"company_email", "shop@example.org"},
                                   {"company_tax_number", "12/345/67890"}})
    db.execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               {key, value});
  db.execute("INSERT INTO customers (name, street, zip_code, city) VALUES ('Anna', 'Weg 2', '12345', 'Ort')");
  db.commit();
  const char* fill = R"JS(
    function setField(root, name, value) {
      var el = root.querySelector('[name="' + name + '"]');
      el.value = value;
      el.dispatchEvent(new Event('change', {bubbles: true}));
    }
    var form = document.getElementById('of-form');
    setField(form, 'customer_id', form.querySelector('[name="customer_id"] option:nth-child(2)').value);
  )JS";

  Browser browser(profile);
  browser.open(process.url("/auftraege/neu"));
  browser.submit(std::string(fill) + R"JS(
    setField(form, 'order_type', 'standard');
    var part = document.querySelector('.of-part');
    setField(part, 'item_description', 'Kordel (Meterware)');
    setField(part, 'item_quantity', '1,5');
    setField(part, 'item_unit_price', '0,99');
    form.requestSubmit();
  )JS");
  const auto item = db.query_one("SELECT order_id, quantity, item_price FROM order_items");
  ASSERT_TRUE(item) << text(browser).substr(0, 600);
  EXPECT_EQ((*item)["quantity"].as_double(), 1.5);
  EXPECT_EQ((*item)["item_price"].as_double(), 1.49);
  const std::string order = std::to_string((*item)["order_id"].as_int());

  // The edit form shows the price as typed, also where the product lies a
  // hair below the half cent (1,5 × 0,95 = 1,425 gives 1,43 €); saved
  // unchanged, the line stays.
  const std::string edit = process.url("/auftraege/" + order + "/bearbeiten");
  for (const auto& [shown, typed, line] :
       {std::tuple<std::string, std::string, double>{"0,99", "0,95", 1.43}, {"0,95", "0,99", 1.49}}) {
    browser.open(edit);
    EXPECT_EQ(browser.evaluate("document.querySelector('[name=item_unit_price]').value"), shown);
    browser.submit("var price = document.querySelector('[name=item_unit_price]'); price.value = '" + typed +
                   "'; price.form.requestSubmit();");
    EXPECT_EQ(db.scalar("SELECT item_price FROM order_items").as_double(), line) << text(browser).substr(0, 600);
  }
  browser.open(edit);
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=item_quantity]').value"), "1,5");
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=item_unit_price]').value"), "0,99");
  browser.submit("document.getElementById('of-form').requestSubmit();");
  EXPECT_EQ(db.scalar("SELECT item_price FROM order_items").as_double(), 1.49) << text(browser).substr(0, 600);
  EXPECT_EQ(text(browser).find("Nachkommastellen"), std::string::npos);

  // The invoice charges and prints the line as the order shows it.
  browser.open(process.url("/rechnungen/neu?order_id=" + order));
  browser.submit("document.querySelector('form.card [name=already_paid]').form.requestSubmit();");
  const auto invoice = db.query_one("SELECT id, amount FROM invoices");
  ASSERT_TRUE(invoice) << text(browser).substr(0, 600);
  EXPECT_EQ((*invoice)["amount"].as_double(), 1.49);
  browser.open(process.url("/rechnungen/" + std::to_string((*invoice)["id"].as_int())));
  const std::string shown = text(browser);
  EXPECT_NE(shown.find("1,49 €"), std::string::npos) << shown.substr(0, 1200);
  EXPECT_EQ(shown.find("1,48"), std::string::npos) << shown.substr(0, 1200);

  // A print part of 1,5 pieces: refused, named, kept as typed.
  browser.open(process.url("/auftraege/neu"));
  browser.submit(std::string(fill) + R"JS(
    var part = document.querySelector('.of-part');
    setField(part, 'item_description', 'Halter');
    setField(part, 'item_quantity', '1,5');
    setField(part, 'item_price', '10');
    form.requestSubmit();
  )JS");
  const std::string page = text(browser);
  EXPECT_NE(page.find("Menge bei \u201eHalter\u201c: Bitte eine ganze Stückzahl ab 1 angeben, z. B. 2."),
            std::string::npos)
      << page.substr(0, 600);
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=item_quantity]').value"), "1,5");
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=item_description]').value"), "Halter");
  EXPECT_EQ(browser.evaluate("document.querySelector('.of-print [name=item_price]').value"), "10,00");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM orders").as_int(), 1);
}

// An accessory bought by the thousand: its piece price of 0,035 € is taken,
// shown with its places on the article page and the form, and an unchanged
// save keeps it.
TEST_F(TypedAmountsTest, AccessoryPriceKeepsItsFourDecimals) {
  sql::Connection db(data_dir / "database.db");
  Browser browser(profile);
  browser.open(process.url("/artikel/neu"));
  browser.submit(R"JS(
    var form = document.getElementById('article-form');
    form.querySelector('[name=name]').value = 'Regal';
    document.getElementById('acc-add').click();
    var row = document.querySelector('#acc-rows .acc-row:last-child');
    row.querySelector('[name=acc_name]').value = 'Schraube';
    row.querySelector('[name=acc_qty]').value = '100';
    row.querySelector('[name=acc_price]').value = '0,035';
    form.requestSubmit();
  )JS");
  ASSERT_EQ(db.scalar("SELECT COUNT(*) FROM article_accessories").as_int(), 1) << text(browser).substr(0, 600);
  EXPECT_EQ(db.scalar("SELECT unit_price FROM article_accessories").as_double(), 0.035);
  EXPECT_NE(text(browser).find("0,035 €"), std::string::npos) << text(browser).substr(0, 1200);
  const std::string id = std::to_string(db.scalar("SELECT id FROM articles").as_int());
  browser.open(process.url("/artikel/" + id + "/bearbeiten"));
  EXPECT_EQ(browser.evaluate("document.querySelector('[name=acc_price]').value"), "0,035");
  browser.submit("document.getElementById('article-form').requestSubmit();");
  EXPECT_EQ(db.scalar("SELECT unit_price FROM article_accessories").as_double(), 0.035);
}

}  // namespace
