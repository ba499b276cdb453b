// Amounts typed as a person types them, in headless Chromium: an amount
// written with a thousands point is refused on the invoice form and on the
// article form with a German message that says how to write it; the form
// comes back as typed, and nothing is issued or changed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
