// The program on a laptop screen (1366×768) in headless Chromium: every
// entry of the navigation in view, a long shop name shown whole, and no
// number in the lists broken over two lines, however long the other cells.
// On a phone (390 px wide) no page is wider than the screen: wide tables
// scroll inside their box. Measured on the page's element boxes, not on
// pixels.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// The test writes this text to the settings and later compares it with the page's textContent,
// where the & of the markup is already decoded, so one spelling serves both ends.
const char* const LONG_SHOP = "Druckwerk Müller & Söhne 3D-Manufaktur";

// SetUp runs before each test of this fixture, so a test may change order 1 or customer 1 without
// the next one seeing it in these inserts. The ids are fixed because the tests open pages by id.
class LaptopLayout : public e2e::ServerTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body: without the
    // browser the tests count as skipped, not failed. It stands first so that no server is started
    // for nothing.
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    use_profile("norvelka-e2e-layout-chromium");
    start_server("norvelka-e2e-layout");
    // A fatal assertion inside start_server ends only that call, so SetUp has to ask for it and
    // stop before it touches the database.
    if (HasFatalFailure()) return;
    // No table is created here, so this has to come after start_server.
    sql::Connection db(data_dir / "database.db");
    // OR REPLACE, because the key may already have a row; a plain INSERT would then fail on the
    // duplicate.
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('company_name', ?)", {std::string(LONG_SHOP)});
    // Long neighbours squeeze the number columns as far as a table lets them.
    const std::string name = "Maximilian Alexander Freiherr von Hohenzollern-Sigmaringen-Württemberg";
    // Without a space in it, the address has hardly a place to break, so its column keeps its
    // width and takes it from the others.
    const std::string mail = "maximilian.alexander.freiherr.von.hohenzollern@beispiel-werkstatt-online.example";
    // The loop counter is both id and customer number; the last one, 4, is the K-0004 that the
    // customer list has to show.
    for (int i = 1; i <= 4; ++i)
      db.execute(
          "INSERT INTO customers (id, name, customer_number, email, zip_code, city, phone) VALUES "
          "(?, ?, ?, ?, '82467', 'Garmisch-Partenkirchen-Untergrainau', '+49 8821 1234567890')",
          {i, name + " " + std::to_string(i), i, mail});
    // Order i belongs to customer i, so the customers are written first. Each order gets one item
    // and one payment, and the three lists have four rows of numbers each to measure.
    for (int i = 1; i <= 4; ++i) {
      // The reference ends in digits too, but WRAPPED_NUMBERS does not measure it: the letters
      // before its hyphens are lower case, and the pattern wants capitals there. It may wrap, and
      // only adds to the squeeze.
      db.execute(
          "INSERT INTO orders (id, order_number, customer_id, status, reference, created_at) VALUES "
          "(?, ?, ?, 'in_arbeit', 'Bestellnummer-aus-dem-Onlineshop-2026-000123', '2026-12-01 09:00:00')",
          {i, i, i});
      // 1234.5 lies above a thousand, so that an amount written as 1.234,50 € also uses the
      // thousands group of the pattern.
      db.execute(
          "INSERT INTO order_items (order_id, description, item_price, quantity) VALUES "
          "(?, 'Ersatzteilhalterung für Küchenmaschine mit Scharnier, Rastnase und Gravur', 1234.5, 1)",
          {i});
      // SQLite joins the last two values into text: i = 2 gives the date 2026-12-02 10:00:00 and
      // the number PAY-2026-0002, which the payments list is searched for. This works for one
      // digit only; 10 would give the day 010.
      db.execute(
          "INSERT INTO payments (order_id, customer_id, amount, fee_amount, payment_method_type, paid_at, "
          "payment_number) VALUES (?, ?, 1234.5, 17.55, 'card', '2026-12-0' || ? || ' 10:00:00', "
          "'PAY-2026-000' || ?)",
          {i, i, i, i});
    }
    // Other connections to the file see the rows only after the commit.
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

// One browser visits the three lists in turn. On each it checks the window size, then the sidebar
// and the shop name, then the numbers. The EXPECT checks let the remaining lists run after a
// failure, so one run reports them all.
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
    // Asked of the page itself, since every limit below depends on this size. ASSERT ends the
    // whole test: at another size the measurements would say nothing.
    ASSERT_EQ(browser.evaluate("innerWidth + 'x' + innerHeight"), "1366x768");

    // Only the last link is measured: the entries stand below one another, so if it is in view,
    // those above it are too. A shortened name shows by scrollWidth exceeding clientWidth, because
    // textContent stays whole even when the style cuts the text off.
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
    // Makes sure that the box measured is the real end of the navigation. An entry added after
    // this one has to be named here.
    EXPECT_EQ(nav["last"], "Hilfe");
    // The box is measured from the top of the window and the page is not scrolled, so a bottom
    // edge of 768 still passes and 769 does not.
    EXPECT_LE(nav["bottom"].get<double>(), nav["height"].get<double>()) << nav.dump();
    EXPECT_EQ(nav["text"], LONG_SHOP);
    EXPECT_FALSE(nav["cut"].get<bool>()) << nav.dump();
    // Catches what the width comparison misses, such as a name that wraps and runs out of the
    // brand box at the bottom.
    EXPECT_TRUE(nav["inside"].get<bool>()) << nav.dump();

    // A token broken over two lines has several boxes. With the first box from 100 to 118, a box
    // starting at 118 counts as wrapped (limit 117), one starting at 101 is still the same line.
    // Each text node is searched by itself, so a number split between two elements is not
    // recognised as one.
    const json numbers = browser.evaluate(WRAPPED_NUMBERS);
    // An empty list, or one in another number format, would have nothing wrapped and pass the next
    // check; a known number among the measured ones rules that out.
    EXPECT_NE(numbers["measured"].dump().find(page.number), std::string::npos) << numbers.dump();
    EXPECT_EQ(numbers["wrapped"], json::array()) << numbers.dump();
  }
}

// The order page of a part made from a print file: its parts table shows
// every column, "Preisvorschlag" included, without scrolling sideways. On
// the order and invoice forms the customer field lines up with the fields
// beside it, and the invoice date keeps its distance from the table above.
TEST_F(LaptopLayout, OrderPartsAndFormFieldsFit) {
  {
    // The block closes this connection before the browser asks for the page.
    sql::Connection db(data_dir / "database.db");
    // SetUp gave order 1 a single item, so the condition on order_id changes just that one. The
    // filaments column holds a JSON array as text, here with two entries of different length.
    db.execute(
        "UPDATE order_items SET wish_text = 'bitte mit Öse für den Schlüsselring', print_time_hours = 2.5, "
        "filaments = '[{\"manufacturer\": \"Bambu Lab\", \"material\": \"PLA Basic\", \"color\": \"Jade White\", "
        "\"grams\": 12.4, \"price_per_kg\": 24.99}, {\"manufacturer\": \"Polymaker\", \"material\": "
        "\"PolyTerra PLA Matte\", \"color\": \"Charcoal Black\", \"grams\": 4.2, \"price_per_kg\": 22.5}]' "
        "WHERE order_id = 1");
    // Without the commit, closing the connection would roll the update back, and the page would
    // show the short row from SetUp.
    db.commit();
  }
  // Long, without spaces and with umlauts: the name leaves the table few places to break.
  const fs::path upload = data_dir / "Drachen_Schlüsselanhänger_0.2mm_PLA_X1C_3h30m_v3_final_mit_Öse.3mf";
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // browser reads it.
  std::ofstream(upload) << "3mf";

  Browser browser(profile);
  browser.set_viewport(1366, 768);
  browser.open(process.url("/auftraege/1"));
  // A page script may not put a path into a file input, so the browser is told to do it. It has to
  // happen before the form is sent.
  browser.set_files("form[action*='/dateien/hochladen'] input[type=file]", {upload.string()});
  // Calling submit() on the form sends it without a submit event and without the browser's field
  // checks.
  browser.submit("document.querySelector(\"form[action*='/dateien/hochladen']\").submit();");
  // The uploaded file is listed with a plain O where the name had Ö, so the search is for mit_Ose.
  // ASSERT, because the parts table is worth measuring only once the file has arrived.
  ASSERT_NE(browser.evaluate("document.body.innerText").get<std::string>().find("v3_final_mit_Ose.3mf"),
            std::string::npos);
  // Finds the column by its heading text, then the scrolling box around its table. It returns the
  // widths of the box's content and of the box, the right edges of heading and box, and the width
  // of the whole page.
  const json parts = browser.evaluate(R"JS(
    (function () {
      var head = Array.from(document.querySelectorAll('th')).find(function (th) {
        return th.textContent.trim() === 'Preisvorschlag'; });
      var wrap = head.closest('.table-wrap');
      var box = wrap.getBoundingClientRect(), cell = head.getBoundingClientRect();
      return {scroll: wrap.scrollWidth, client: wrap.clientWidth, right: cell.right, box: box.right,
              page: document.documentElement.scrollWidth};
    })()
  )JS");
  // Both values are whole pixels by definition, so no tolerance is needed here, unlike for the
  // fractional edges below.
  EXPECT_LE(parts["scroll"].get<double>(), parts["client"].get<double>()) << parts.dump();
  // Half a pixel is allowed for fractional positions: with the box ending at 1000, a heading
  // ending at 1000.4 passes and one at 1000.6 fails.
  EXPECT_LE(parts["right"].get<double>(), parts["box"].get<double>() + 0.5) << parts.dump();
  // The two checks above look only at the table's box; this one notices anything else that makes
  // the page wider than the window.
  EXPECT_LE(parts["page"].get<int>(), 1366) << parts.dump();

  // The tops of the fields in the customer's row.
  const char* const ROW_TOPS = R"JS(
    (function () {
      var customer = document.getElementById('customer_id').closest('.field');
      var row = customer.parentElement;
      return Array.from(row.children).filter(function (el) { return el.classList.contains('field'); })
        .map(function (el) { return Math.round(el.querySelector('label').getBoundingClientRect().top); });
    })()
  )JS";
  // The empty form and the form of an existing order both have to keep the row straight. ROW_TOPS
  // takes the field around customer_id and compares the labels of all fields that share its
  // parent.
  for (const char* path : {"/auftraege/neu", "/auftraege/1/bearbeiten"}) {
    SCOPED_TRACE(path);
    browser.open(process.url(path));
    const json tops = browser.evaluate(ROW_TOPS);
    // With a single field the loop would compare it with itself and pass; with none, tops[0] would
    // not exist.
    ASSERT_GE(tops.size(), 2u) << tops.dump();
    // Text boxes and choices differ by a pixel or two in height.
    for (const json& top : tops) EXPECT_NEAR(top.get<double>(), tops[0].get<double>(), 3.0) << tops.dump();
  }

  // Once as an empty invoice and once started from order 1.
  for (const char* path : {"/rechnungen/neu", "/rechnungen/neu?order_id=1"}) {
    SCOPED_TRACE(path);
    browser.open(process.url(path));
    // Goes back from the date's field through the elements before it until one is a table or
    // contains one. The gap runs from the bottom of that element to the top of the label: 400 and
    // 415 give 15.
    const json gap = browser.evaluate(R"JS(
      (function () {
        var label = document.querySelector('label[for=issue_date]');
        var field = label.closest('.field');
        var table = field.previousElementSibling;
        while (table && table.tagName !== 'TABLE' && !table.querySelector('table')) table = table.previousElementSibling;
        return {gap: label.getBoundingClientRect().top - table.getBoundingClientRect().bottom};
      })()
    )JS");
    // A label that overlaps the table gives a negative gap and fails as well.
    EXPECT_GE(gap["gap"].get<double>(), 12.0) << gap.dump();
  }
}

// The printed invoice at the width of an A4 page's text (182 mm): however
// long the customer's name beside it, the invoice number and the dates keep
// to one line each.
TEST_F(LaptopLayout, DocumentNumbersBesideALongAddressStayOnOneLine) {
  {
    sql::Connection db(data_dir / "database.db");
    // Name and street both grow, so that the address takes as much width as it can from the block
    // of numbers beside it.
    db.execute(
        "UPDATE customers SET name = 'Maximilian Alexander Freiherr von Hohenzollern-Sigmaringen-Württemberg "
        "und Hechingen-Haigerloch', street = 'Außergewöhnlich lange Straßenbezeichnung am Marktplatz 123a' "
        "WHERE id = 1");
    // Id 1 is fixed for the address of the preview. The number has six digits at its end, longer
    // than the ones in the lists.
    db.execute(
        "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
        "VALUES (1, 'R-2026-000123', 1, 1, '2026-12-01', '2026-12-15', 'offen', 1234.5)");
    db.commit();
  }
  Browser browser(profile);
  // A CSS inch has 96 pixels, so 182 mm are 182 / 25.4 × 96 = 687.9, rounded to 688.
  browser.set_viewport(688, 973);
  browser.open(process.url("/rechnungen/1/pdf-vorschau?design=standard"));
  // Counts the boxes that start below the first one and adds 1 for the first line. Two boxes on a
  // second line give 3, so the value is exact only for 1, which is all the test asks. A cell
  // without visible text also gives 1.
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
  // Guards cells[0] below and makes sure that at least one cell besides the invoice number was
  // measured.
  ASSERT_GE(cells.size(), 2u) << cells.dump();
  // Shows that the cells come from this invoice's block, and that the first was read with its full
  // number.
  EXPECT_EQ(cells[0]["text"], "R-2026-000123");
  for (const json& cell : cells) EXPECT_EQ(cell["lines"], 1) << cell.dump();
}

// A shop's records with the long names, addresses and labels that real
// records have, seen on a phone.
class PhoneLayout : public e2e::ServerTest {
 protected:
  void SetUp() override {
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    // Other names than in LaptopLayout, so the two fixtures do not share a browser profile.
    use_profile("norvelka-e2e-phone-chromium");
    start_server("norvelka-e2e-phone");
    if (HasFatalFailure()) return;
    sql::Connection db(data_dir / "database.db");
    // The statements run in this order, so a record comes before those that refer to it: customer,
    // article, orders, items, invoice, payment. The amounts fit together: two vases at 24.90 are
    // the item's 49.80, and with 3.79 for shipping the invoice and its payment are 53.59. The ids
    // appear in the addresses that the test opens.
    for (const char* statement : {
             "INSERT OR REPLACE INTO settings (key, value) VALUES ('company_name', 'Druckwerk Keller'), "
             "('payment_methods', '[{\"key\": \"cash\", \"label\": \"Bar\", \"active\": true}, {\"key\": "
             "\"bank_transfer\", \"label\": \"Überweisung\", \"active\": true}, {\"key\": \"paypal\", \"label\": "
             "\"PayPal\", \"active\": true}, {\"key\": \"custom_1\", \"label\": \"Gutschein der Werkstatt\", "
             "\"active\": true, \"pickup\": true, \"note\": \"Einzulösen nur bei Abholung im Laden\"}]'), "
             "('payment_info_methods', '[\"bank_transfer\", \"paypal\", \"custom_1\"]'), "
             "('bank_account_holder', 'Maria Keller'), ('bank_iban', 'DE02120300000000202051'), "
             "('bank_bic', 'BYLADEM1001'), ('bank_name', 'Sparkasse Freiburg'), "
             "('paypal_address', 'paypal.me/druckwerkkeller')",
             "INSERT INTO customers (id, customer_number, name, street, zip_code, city, email, phone) VALUES (1, 1, "
             "'Tischlerei Holz & Form GmbH', 'Gewerbestraße 8a', '79111', 'Freiburg im Breisgau', "
             "'buchhaltung.tischlereiholzundform@werkstattverbund-suedbaden.example', '0761 5550123')",
             "INSERT INTO filaments (id, manufacturer, material, color, color_hex, price_per_kg) VALUES "
             "(1, 'Bambu Lab', 'PLA Basic', 'Jade White', '#FFFFFF', 24.99), "
             "(2, 'Prusament', 'PETG', 'Galaxy Black', '#1A1A1A;#3C3C3C', 29.9), "
             "(3, 'eSun', 'TPU 95A', 'Weiß', '#FFFFFF', NULL)",
             "INSERT INTO printers (id, name, device_id, sort_order, connection, lan_ip, lan_access_code, kind) "
             "VALUES (1, 'X1C Werkstatt', '00M09A350100123', 1, 'lan', '127.0.0.1', '12345678', 'bambu')",
             "INSERT INTO articles (id, kind, name, sku, description, price, print_hours, labor_minutes, active, "
             "stock_enabled, stock_min, delivery_files, individual, article_number) VALUES (1, 'druck', "
             "'Spiralvase mit Wellenmuster', 'VASE-SPIRALE-20CM', 'Spiralvase, 20 cm hoch. Spülmaschinenfest.', "
             "24.9, 3.5, 10, 1, 1, 2, '[]', 0, 1)",
             "INSERT INTO article_filaments (article_id, slot, usage, grams, manufacturer, material, color, "
             "color_hex, price_per_kg) VALUES (1, 1, NULL, 85, 'Bambu Lab', 'PLA Basic', 'Jade White', '#FFFFFF', "
             "24.99), (1, 2, NULL, 20, 'Prusament', 'PETG', 'Galaxy Black', '#1A1A1A;#3C3C3C', 29.9)",
             "INSERT INTO article_accessories (id, article_id, name, quantity, unit_price, sort_order) VALUES "
             "(1, 1, 'Geschenkbox mit Schleife', 1, 1.2, 0)",
             "INSERT INTO article_stock_moves (id, article_id, combo, delta, note) VALUES "
             "(1, 1, 'PLA Basic|Jade White', 5, 'Erstbestand')",
             "INSERT INTO orders (id, order_number, customer_id, status, order_type, shipping_method, "
             "shipping_provider, shipping_cost, reference, created_at) VALUES "
             "(1, 1, 1, 'angefragt', 'individual', 'Paket 2.0', 'DHL', 4.99, 'Anfrage per Mail', "
             "'2026-12-01 09:00:00'), (2, 2, 1, 'fertig', 'standard', 'Päckchen', 'DHL', 3.79, "
             "'Bestellnummer-aus-dem-Onlineshop-2026-000123', '2026-12-02 09:00:00'), (3, 3, 1, 'angefragt', "
             "'digital', NULL, NULL, NULL, NULL, '2026-12-03 09:00:00')",
             "INSERT INTO order_items (id, order_id, sort_order, description, quantity, item_price) VALUES "
             "(4, 3, 0, 'STL-Datei Wandhalterung für Akkuschrauber', 1, 9.9)",
             "INSERT INTO order_items (id, order_id, sort_order, description, material, color, manufacturer, "
             "color_hex, quantity, filament_grams, filament_price_per_kg, print_time_hours, item_price, "
             "labor_minutes) VALUES (1, 1, 0, 'Ersatzteilhalterung für Küchenmaschine mit Scharnier', 'PLA Basic', "
             "'Jade White', 'Bambu Lab', '#FFFFFF', 3, 40, 24.99, 4.5, 10.0, 15)",
             // A part of two filaments, one of them not in the list.
             "INSERT INTO order_items (id, order_id, sort_order, description, quantity, print_time_hours, "
             "item_price, filaments) VALUES (3, 1, 1, 'Zweifarbiges Namensschild', 1, 2, 12.5, '[{\"manufacturer\": "
             "\"Bambu Lab\", \"material\": \"PLA Basic\", \"color\": \"Jade White\", \"color_hex\": "
             "\"#FFFFFF\", \"grams\": 12, \"price_per_kg\": 24.99}, {\"manufacturer\": \"Polymaker\", "
             "\"material\": \"PolyTerra PLA Matte\", \"color\": \"Charcoal Black\", \"color_hex\": "
             "\"#2B2B2B\", \"grams\": 4, \"price_per_kg\": 22.5}]')",
             "INSERT INTO order_items (id, order_id, sort_order, description, material, color, color_hex, "
             "quantity, item_price, article_id, article_colors) VALUES (2, 2, 0, 'Spiralvase mit Wellenmuster', "
             "'PLA Basic', 'Jade White', '#FFFFFF', 2, 49.8, 1, '[{\"slot\":1,\"manufacturer\":\"Bambu Lab\","
             "\"material\":\"PLA Basic\",\"color\":\"Jade White\",\"color_hex\":\"#FFFFFF\",\"price_per_kg\":24.99}]')",
             "INSERT INTO invoices (id, invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
             "paid_date, payment_way) VALUES (1, '2026-0001', 2, 1, '2026-12-02', '2026-12-16', 'bezahlt', 53.59, "
             "'2026-12-03', 'bank_transfer')",
             "INSERT INTO payments (id, order_id, invoice_id, customer_id, payment_number, amount, paid_at, "
             "payment_method_type, description) VALUES (1, 2, 1, 1, 'PAY-2026-0001', 53.59, '2026-12-03', "
             "'bank_transfer', 'Rechnung 2026-0001')",
         })
      db.execute(statement);
    // One commit for all statements: the server sees the records together or not at all.
    db.commit();
    // A print file with the long name that slicers give it.
    const fs::path article = data_dir / "artikel" / "1";
    // Creates the missing parent folders too. An ofstream creates none, and would fail without a
    // word if the folder were absent.
    fs::create_directories(article / "dateien");
    std::ofstream(article / "dateien" / "Spiralvase_Wellenmuster_20cm_0.2mm_PLA_X1C_3h30m_v3_final.3mf") << "3mf";
  }
};

// The page's width, and the outermost elements that reach past the screen's
// right edge without a box that scrolls or clips them.
const char* const OVERFLOW = R"JS(
  (function () {
    var out = {width: document.documentElement.scrollWidth, screen: innerWidth, wide: []};
    var clipped = function (el) {
      for (var p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        var o = getComputedStyle(p).overflowX;
        if (o !== 'visible') return true;
      }
      return false;
    };
    document.querySelectorAll('body *').forEach(function (el) {
      var r = el.getBoundingClientRect();
      if (r.width === 0 || r.right <= innerWidth + 0.5 || clipped(el)) return;
      var parent = el.parentElement;
      if (parent && parent.getBoundingClientRect().right > innerWidth + 0.5 && !clipped(parent) &&
          parent !== document.body) return;
      out.wide.push(el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
                    (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '') +
                    ' ' + Math.round(r.left) + '..' + Math.round(r.right) + ' ' +
                    el.textContent.trim().replace(/\s+/g, ' ').slice(0, 40));
    });
    return out;
  })()
)JS";

// Each page is first shown to be the page meant and only then measured, so that a failure names
// both the page and the elements that stick out.
TEST_F(PhoneLayout, NoPageIsWiderThanThePhone) {
  Browser browser(profile);
  browser.set_viewport(390, 844);
  struct Page {
    const char* path;
    const char* shows;  // a text the page must show, so that it is the page meant
  } pages[] = {
      {"/artikel/1", "Spiralvase mit Wellenmuster"},
      {"/artikel/1/bearbeiten", "Spiralvase mit Wellenmuster"},
      {"/artikel/neu", "Artikel"},
      {"/kunden/1", "buchhaltung.tischlereiholzundform@werkstattverbund-suedbaden.example"},
      {"/filamente/", "Galaxy Black"},
      {"/einstellungen/?tab=kalkulation", "X1C Werkstatt"},
      {"/einstellungen/?tab=zahlungen", "Gutschein der Werkstatt"},
      {"/auftraege/1/bearbeiten", "Ersatzteilhalterung für Küchenmaschine mit Scharnier"},
      {"/auftraege/2/bearbeiten", "Spiralvase mit Wellenmuster"},
      {"/auftraege/3/bearbeiten", "STL-Datei Wandhalterung für Akkuschrauber"},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.path);
    browser.open(process.url(page.path));
    browser.settle();
    // OVERFLOW takes innerWidth as its limit, so in a wider window it would overlook elements that
    // reach past 390.
    ASSERT_EQ(browser.evaluate("innerWidth"), 390);
    // innerText leaves out what stands in form fields, and on the edit pages the names are there,
    // so the values of inputs and textareas are added. The space between them keeps two values
    // from running together into a false match.
    const std::string shown = browser
                                  .evaluate(
                                      "document.body.innerText + Array.from(document.querySelectorAll('input, "
                                      "textarea')).map(function (e) { return e.value; }).join(' ')")
                                  .get<std::string>();
    // An error page or a redirect to a narrow page would pass the width checks; the expected text
    // rules that out.
    EXPECT_NE(shown.find(page.shows), std::string::npos);
    // An element counts when it ends beyond 390.5 and no ancestor below body scrolls or clips it.
    // If its parent sticks out in the same way, only the parent is listed: a table ending at 520
    // in a plain div ending at 520 gives one entry, the div. Each entry ends with the left and
    // right edge and the start of the text.
    const json seen = browser.evaluate(OVERFLOW);
    EXPECT_LE(seen["width"].get<int>(), 390) << seen.dump();
    // Not the same as the width check: the search for a clipping box stops before body, so an
    // element that body itself cuts off is still reported although the page grows no wider.
    EXPECT_EQ(seen["wide"], json::array()) << seen.dump();
  }
}

}  // namespace
