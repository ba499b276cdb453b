// The program on a laptop screen (1366×768) in headless Chromium: every
// entry of the navigation in view, a long shop name shown whole, and no
// number in the lists broken over two lines, however long the other cells.
// Measured on the page's element boxes, not on pixels.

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

const char* const LONG_SHOP = "Druckwerk Müller & Söhne 3D-Manufaktur";

class LaptopLayout : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-layout-chromium");
    start_server("norvelka-e2e-layout");
    if (HasFatalFailure()) return;
    sql::Connection db(data_dir / "database.db");
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('company_name', ?)", {std::string(LONG_SHOP)});
    // Long neighbours squeeze the number columns as far as a table lets them.
    const std::string name = "Maximilian Alexander Freiherr von Hohenzollern-Sigmaringen-Württemberg";
    const std::string mail = "maximilian.alexander.freiherr.von.hohenzollern@beispiel-werkstatt-online.example";
    for (int i = 1; i <= 4; ++i)
      db.execute(
          "INSERT INTO customers (id, name, customer_number, email, zip_code, city, phone) VALUES "
          "(?, ?, ?, ?, '82467', 'Garmisch-Partenkirchen-Untergrainau', '+49 8821 1234567890')",
          {i, name + " " + std::to_string(i), i, mail});
    for (int i = 1; i <= 4; ++i) {
      db.execute(
          "INSERT INTO orders (id, order_number, customer_id, status, reference, created_at) VALUES "
          "(?, ?, ?, 'in_arbeit', 'Bestellnummer-aus-dem-Onlineshop-2026-000123', '2026-12-01 09:00:00')",
          {i, i, i});
      db.execute(
          "INSERT INTO order_items (order_id, description, item_price, quantity) VALUES "
          "(?, 'Ersatzteilhalterung für Küchenmaschine mit Scharnier, Rastnase und Gravur', 1234.5, 1)",
          {i});
      db.execute(
          "INSERT INTO payments (order_id, customer_id, amount, fee_amount, payment_method_type, paid_at, "
          "payment_number) VALUES (?, ?, 1234.5, 17.55, 'card', '2026-12-0' || ? || ' 10:00:00', "
          "'PAY-2026-000' || ?)",
          {i, i, i, i});
    }
    db.commit();
  }
};

// Wrapped number tokens in the table cells of the open page, and how many
// tokens were measured: a token's boxes must all share one line.
const char* const WRAPPED_NUMBERS = R"JS(
  (function () {
    var token = /(?:[A-Z]{1,4}-)+\d[\d-]*|\d{1,3}(?:\.\d{3})*,\d{2}\s€|\d{2}\.\d{2}\.\d{4}/g;
    var out = {measured: [], wrapped: []};
    document.querySelectorAll('table td').forEach(function (cell) {
      var walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (var node = walker.nextNode(); node; node = walker.nextNode()) {
        var m;
        token.lastIndex = 0;
        while ((m = token.exec(node.data)) !== null) {
          var range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          var rects = Array.from(range.getClientRects()).filter(function (r) { return r.width > 0; });
          out.measured.push(m[0]);
          var first = rects[0];
          if (rects.some(function (r) { return r.top >= first.bottom - 1; })) out.wrapped.push(m[0]);
        }
      }
    });
    return out;
  })()
)JS";

TEST_F(LaptopLayout, NavigationShopNameAndNumbersFit) {
  Browser browser(profile);
  browser.set_viewport(1366, 768);

  struct Page {
    const char* path;
    const char* number;  // one number the list must show and measure
  } pages[] = {{"/kunden/", "K-0004"}, {"/auftraege/", "A-0004"}, {"/zahlungen/", "PAY-2026-0002"}};
  for (const Page& page : pages) {
    SCOPED_TRACE(page.path);
    browser.open(process.url(page.path));
    ASSERT_EQ(browser.evaluate("innerWidth + 'x' + innerHeight"), "1366x768");

    const json nav = browser.evaluate(R"JS(
      (function () {
        var links = document.querySelectorAll('.sidebar .nav a');
        var last = links[links.length - 1];
        var box = last.getBoundingClientRect();
        var name = document.querySelector('.brand-name');
        var brand = document.querySelector('.brand').getBoundingClientRect();
        var n = name.getBoundingClientRect();
        return {last: last.textContent.trim(), bottom: box.bottom, height: innerHeight,
                text: name.textContent.trim(), cut: name.scrollWidth > name.clientWidth,
                inside: n.left >= brand.left && n.right <= brand.right && n.top >= brand.top && n.bottom <= brand.bottom};
      })()
    )JS");
    EXPECT_EQ(nav["last"], "Hilfe");
    EXPECT_LE(nav["bottom"].get<double>(), nav["height"].get<double>()) << nav.dump();
    EXPECT_EQ(nav["text"], LONG_SHOP);
    EXPECT_FALSE(nav["cut"].get<bool>()) << nav.dump();
    EXPECT_TRUE(nav["inside"].get<bool>()) << nav.dump();

    const json numbers = browser.evaluate(WRAPPED_NUMBERS);
    EXPECT_NE(numbers["measured"].dump().find(page.number), std::string::npos) << numbers.dump();
    EXPECT_EQ(numbers["wrapped"], json::array()) << numbers.dump();
  }
}

// The printed invoice at the width of an A4 page's text (182 mm): however
// long the customer's name beside it, the invoice number and the dates keep
// to one line each.
TEST_F(LaptopLayout, DocumentNumbersBesideALongAddressStayOnOneLine) {
  {
    sql::Connection db(data_dir / "database.db");
    db.execute(
        "UPDATE customers SET name = 'Maximilian Alexander Freiherr von Hohenzollern-Sigmaringen-Württemberg "
        "und Hechingen-Haigerloch', street = 'Außergewöhnlich lange Straßenbezeichnung am Marktplatz 123a' "
        "WHERE id = 1");
    db.execute(
        "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
        "VALUES (1, 'R-2026-000123', 1, 1, '2026-12-01', '2026-12-15', 'offen', 1234.5)");
    db.commit();
  }
  Browser browser(profile);
  browser.set_viewport(688, 973);
  browser.open(process.url("/rechnungen/1/pdf-vorschau?design=standard"));
  const json cells = browser.evaluate(R"JS(
    (function () {
      var out = [];
      document.querySelectorAll('.meta td:last-child').forEach(function (cell) {
        var range = document.createRange();
        range.selectNodeContents(cell);
        var rects = Array.from(range.getClientRects()).filter(function (r) { return r.width > 0; });
        out.push({text: cell.textContent.trim(), lines: rects.filter(function (r) {
          return r.top >= rects[0].bottom - 1; }).length + 1});
      });
      return out;
    })()
  )JS");
  ASSERT_GE(cells.size(), 2u) << cells.dump();
  EXPECT_EQ(cells[0]["text"], "R-2026-000123");
  for (const json& cell : cells) EXPECT_EQ(cell["lines"], 1) << cell.dump();
}

}  // namespace
