// The order page in headless Chromium, driven over the DevTools pipe: ship an
// order with its mail to the loopback SMTP peer, upload, mark printed and
// delete files, open the order folder (through a recorder instead of a file
// manager), and reach the order's invoice and its documents.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser.h"
#include "peers/smtp_peer.h"
#include "server_test.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using e2e::Browser;
using e2e::CHROMIUM;

// Seeds orders straight into the program's SQLite file, works the order page in a real browser,
// and then checks the outcome in the page text, the database, the order folder and the mails the
// SMTP peer received. SetUp builds the peer and the recorder script before the server starts,
// because the server is handed the paths of both. Each test writes through its own database
// connection and commits before the first page opens, since the server's connections see only
// committed rows. TearDown runs the base class first and removes peer and folder afterwards.
class OrderPageTest : public e2e::ServerTest {
 protected:
  std::unique_ptr<peers::SmtpPeer> peer;
  // Stays empty when SetUp skips, which TearDown checks before deleting. It also holds the model
  // file that the upload test sends.
  fs::path opener_dir;
  // Appears only when the recorder has finished, so its mere existence tells a waiting test that
  // the content is complete.
  fs::path opened;  // what the recorder was asked to open

  void SetUp() override {
    // GoogleTest still calls TearDown after a skip here, with the peer null and opener_dir empty.
    if (!fs::exists(CHROMIUM)) GTEST_SKIP() << "chromium fehlt";
    peer = std::make_unique<peers::SmtpPeer>(std::vector<std::string>{"starttls"});
    opener_dir = e2e::temp_dir("norvelka-e2e-oeffner");
    opened = opener_dir / "geoeffnet.txt";
    const fs::path recorder = opener_dir / "oeffner.sh";
    // The script writes to a .tmp name and renames it with mv, so a polling test never reads a
    // half-written path. printf '%s' adds no newline, which would otherwise become part of the
    // path compared later. The unnamed stream closes at the end of this statement, so the script
    // is fully on disk before it can be run.
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened.string() << ".tmp\"\nmv \""
                            << opened.string() << ".tmp\" \"" << opened.string() << "\"\n";
    // A file made by ofstream has no execute permission, so the script could not be started
    // directly without this.
    fs::permissions(recorder, fs::perms::owner_all);
    use_profile("norvelka-e2e-auftragsseite-chromium");
    start_server("norvelka-e2e-auftragsseite",
                 {{"NORVELKA_MAIL_TEST_CA", peer->ca_file()}, {"NORVELKA_FOLDER_OPENER", recorder.string()}});
  }
  void TearDown() override {
    ServerTest::TearDown();
    peer.reset();
    // With an error code remove_all reports failure instead of throwing, so leftovers in the
    // temporary folder cannot fail a test.
    std::error_code ec;
    if (!opener_dir.empty()) fs::remove_all(opener_dir, ec);
  }

  // Returns the row id and leaves the commit to the caller. Later expectations rest on these
  // values: customer number 1 becomes the folder K-0001, and the address is the recipient the mail
  // test looks for.
  std::int64_t add_customer(sql::Connection& db) {
    db.execute(
        "INSERT INTO customers (customer_number, name, email, street, zip_code, city) "
        "VALUES (1, 'Anna Beispiel', 'anna@example.org', 'Weg 1', '12345', 'Ort')");
    return db.last_insert_rowid();
  }
  // Takes the row id, not the order number shown to the user: order A-0007 may well be reached
  // under another number in the path.
  std::string page(std::int64_t order) { return process.url("/auftraege/" + std::to_string(order)); }
};

// Joins the text of every part that has one, so a phrase is found whichever part of the mail
// carries it; parts without a text string are passed over. The message must have "parsed" and
// "parts", because operator[] on a const json value does not create missing keys.
std::string mail_text(const nlohmann::ordered_json& message) {
  std::string text;
  for (const auto& part : message["parsed"]["parts"])
    if (part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
  return text;
}

// Sending the status form "Versendet" with its mail box ticked: a shipped
// order gets the tracking mail with the number, a pickup order the pickup
// mail; both end in "versendet".
TEST_F(OrderPageTest, ShippingWithTheMailFromTheStatusControl) {
  sql::Connection db(data_dir / "database.db");
  for (const auto& [key, value] : peer->mail_settings())
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
  const std::int64_t customer = add_customer(db);
  // The shipping method decides the path: "Paket" leads to the shipping mail with the tracking
  // number, an empty one to the pickup mail. The name only labels failures through SCOPED_TRACE.
  struct Case {
    const char* name;
    const char* shipping_method;
    const char* expected_text;
    const char* expected_flash;
  };
  const Case cases[] = {
      {"shipped", "Paket", "Die Sendungsnummer lautet: <strong>0034 5678</strong>",
       "A-0007 ist als versendet markiert und die Versandmail wurde gesendet."},
      {"pickup", "", "liegt zur Abholung bereit",
       "A-0008 ist als abholbereit gemeldet und die Abholbereit-Mail wurde gesendet."},
  };
  // Counts up per case, so the orders become 7 and 8 and match A-0007 and A-0008 in the expected
  // messages. The lookup after the loop relies on 7 being the shipped one.
  int number = 7;
  // Running total of mails, because the peer keeps those of earlier cases: 1 after the first case,
  // 2 after the second.
  std::size_t mails = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute(
        "INSERT INTO orders (order_number, customer_id, status, order_type, shipping_method, shipping_provider) "
        "VALUES (?, ?, 'in_arbeit', 'individual', ?, 'DHL')",
        {number++, customer, c.shipping_method});
    // Has to be read before the item is inserted, since that insert changes the connection's last
    // row id.
    const std::int64_t order = db.last_insert_rowid();
    db.execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', 20, 1)",
               {order});
    db.commit();

    Browser browser(profile);
    browser.open(page(order));
    // The tracking field is filled only if the form has one, so the same script serves the pickup
    // order. The mail box is checked, not ticked, so a form that stops preselecting it fails here.
    // requestSubmit runs validation and submit handlers, which form.submit() would bypass.
    browser.submit(R"JS(
      var form = document.getElementById('versenden');
      var number = form.querySelector('[name="tracking_number"]');
      if (number) number.value = '0034 5678';
      if (!form.querySelector('[name="send_mail"]').checked) throw new Error('Mail nicht vorgewählt');
      form.requestSubmit();
    )JS");
    const auto row = db.query_one("SELECT status, tracking_number FROM orders WHERE id = ?", {order});
    EXPECT_EQ((*row)["status"].as_text(), "versendet");
    // location.pathname leaves out host and query, so this holds whatever parameters the redirect
    // adds.
    EXPECT_EQ(browser.evaluate("location.pathname"), "/auftraege/" + std::to_string(order));
    const std::string shown = browser.evaluate("document.body.innerText");
    EXPECT_NE(shown.find(c.expected_flash), std::string::npos) << shown;
    const auto messages = peer->messages();
    // Stops the test on a mismatch, because back() below needs at least one message. The total
    // goes up exactly once per case, so a second mail from one submit fails as well.
    ASSERT_EQ(messages.size(), ++mails);
    EXPECT_EQ(messages.back()["rcpt_tos"], nlohmann::ordered_json::array({"anna@example.org"}));
    EXPECT_NE(mail_text(messages.back()).find(c.expected_text), std::string::npos) << mail_text(messages.back());
  }

  // The shipped order's page now offers the tracking mail again with a new number.
  const std::int64_t shipped = db.scalar("SELECT id FROM orders WHERE order_number = 7").as_int();
  Browser browser(profile);
  browser.open(page(shipped));
  browser.submit(R"JS(
    var form = document.querySelector('form[action$="/sendungsverfolgung"]');
    form.querySelector('[name="tracking_number"]').value = '0099';
    form.requestSubmit();
  )JS");
  // Read as text: as a number the value would lose its leading zeros and become 99.
  EXPECT_EQ(db.scalar("SELECT tracking_number FROM orders WHERE id = ?", {shipped}).as_text(), "0099");
  const auto messages = peer->messages();
  // Two mails came from the loop, so this expects three.
  ASSERT_EQ(messages.size(), mails + 1);
  EXPECT_NE(mail_text(messages.back()).find("<strong>0099</strong>"), std::string::npos);
}

// A part's file uploaded, marked printed and unmarked, and deleted; an order
// file uploaded and deleted; the order folder opened on this PC.
TEST_F(OrderPageTest, FilesOfTheOrderAndItsParts) {
  sql::Connection db(data_dir / "database.db");
  const std::int64_t customer = add_customer(db);
  db.execute(
      "INSERT INTO orders (order_number, customer_id, status, order_type) VALUES (3, ?, 'in_arbeit', 'individual')",
      {customer});
  const std::int64_t order = db.last_insert_rowid();
  db.execute("INSERT INTO order_items (order_id, description, quantity) VALUES (?, 'Halter', 1)", {order});
  const std::int64_t item = db.last_insert_rowid();
  db.commit();
  // The space is deliberate input: the stored name is expected as Halter_Modell.stl, with an
  // underscore.
  const fs::path upload = opener_dir / "Halter Modell.stl";
  std::ofstream(upload) << "solid halter\nendsolid halter\n";
  // Built from the numbers, not the row ids: customer 1 gives K-0001 and order 3 gives
  // Auftrag-A-0003, each padded to four digits. The part's subfolder below uses the item's row id,
  // unpadded.
  const fs::path order_folder = data_dir / "kunden" / "K-0001" / "Auftrag-A-0003";
  const fs::path part_file = order_folder / ("Teil-" + std::to_string(item)) / "Halter_Modell.stl";

  Browser browser(profile);
  browser.open(page(order));
  // Attribute values are in single quotes because the selector is later spliced into a JavaScript
  // string in double quotes.
  const std::string part_upload =
      "form[action$='/teile/" + std::to_string(item) + "/dateien/hochladen'] input[type=file]";
  // Page scripts may not put a local path into a file input, so the file is chosen through the
  // browser driver and only the submit is done by script.
  browser.set_files(part_upload, {upload.string()});
  browser.submit("document.querySelector(\"" + part_upload + "\").form.requestSubmit();");
  EXPECT_TRUE(fs::is_regular_file(part_file));
  std::string shown = browser.evaluate("document.body.innerText");
  EXPECT_NE(shown.find("1 Datei(en) hochgeladen."), std::string::npos);
  EXPECT_NE(shown.find("Halter_Modell.stl"), std::string::npos);

  // The switch saves at once, without leaving the page.
  for (const bool printed : {true, false}) {
    // Each click flips the switch. The item starts unprinted, so the loop has to run true first
    // and then false.
    browser.evaluate("document.querySelector('form.printed-form input[name=printed]').click()");
    bool saved = false;
    // Allows 200 rounds with 50 ms pauses, about ten seconds plus the time of the checks
    // themselves.
    for (int i = 0; i < 200 && !saved; ++i) {
      // Both conditions are needed: the row can change before the page has handled the answer, and
      // a click on a still disabled box in the next round would do nothing. IS NOT NULL yields 0
      // or 1, which compares directly with the bool.
      saved = db.scalar("SELECT printed_at IS NOT NULL FROM order_items WHERE id = ?", {item}).as_int() == printed &&
              browser.evaluate("document.querySelector('form.printed-form input[name=printed]').disabled") == false;
      if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(saved) << "gedruckt = " << printed;
    EXPECT_EQ(browser.evaluate("document.querySelector('form.printed-form input[name=printed]').checked"), printed);
  }

  // Replaces the confirm dialog, which nobody could answer in a headless browser, so that the
  // click goes on to delete.
  browser.submit(R"JS(
    window.confirm = function () { return true; };
    document.querySelector('form[action$="/Halter_Modell.stl/loeschen"] button').click();
  )JS");
  EXPECT_FALSE(fs::exists(part_file));
  EXPECT_NE(browser.evaluate("document.body.innerText").get<std::string>().find("Datei wurde gelöscht."),
            std::string::npos);

  // Order files and the folder.
  const std::string order_upload =
      "form[action$='/auftraege/" + std::to_string(order) + "/dateien/hochladen'] input[type=file]";
  browser.set_files(order_upload, {upload.string()});
  browser.submit("document.querySelector(\"" + order_upload + "\").form.requestSubmit();");
  // An order file lies directly in the order folder, without a Teil- subfolder.
  EXPECT_TRUE(fs::is_regular_file(order_folder / "Halter_Modell.stl"));
  browser.submit(R"JS(
    window.confirm = function () { return true; };
    document.querySelector('form[action$="/dateien/Halter_Modell.stl/loeschen"] button').click();
  )JS");
  EXPECT_FALSE(fs::exists(order_folder / "Halter_Modell.stl"));

  browser.submit("document.querySelector('form[action$=\"/ordner-oeffnen\"] button').click();");
  shown = browser.evaluate("document.body.innerText");
  EXPECT_EQ(shown.find("nicht unterstützt"), std::string::npos) << shown;
  // The recorder is a process of its own and may finish after the page has answered, hence the
  // wait of up to about ten seconds. If the file never appears, the read below gives an empty
  // string and the comparison fails.
  for (int i = 0; i < 200 && !fs::exists(opened); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(opened);
  const std::string folder((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both sides are normalised, so symbolic links or dots in the temporary path make no difference.
  EXPECT_EQ(fs::weakly_canonical(folder), fs::weakly_canonical(order_folder));
}

// An invoiced order links its invoice and lists the invoice PDF and its
// correction invoice's PDF; the link leads to the invoice page. An order
// without invoice offers to make one.
TEST_F(OrderPageTest, TheInvoiceFromTheOrderPage) {
  sql::Connection db(data_dir / "database.db");
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"invoice_mode", "norvelka"},
                                                        {"offer_mode", "norvelka"},
                                                        {"company_name", "Druck & Co"},
                                                        {"company_owner_name", "Anna Muster"},
                                                        {"company_street", "Hauptstr. 1"},
                                                        {"company_zip_code", "12345"},
                                                        {"company_city", "Berlin"},
                                                        {"company_email", "shop@example.org"},
                                                        {"company_tax_number", "12/345"}})
    db.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
  const std::int64_t customer = add_customer(db);
  db.execute("INSERT INTO orders (order_number, customer_id, status, order_type) VALUES (5, ?, 'fertig', 'individual')",
             {customer});
  const std::int64_t invoiced = db.last_insert_rowid();
  db.execute(
      "INSERT INTO orders (order_number, customer_id, status, order_type) VALUES (6, ?, 'in_arbeit', 'individual')",
      {customer});
  const std::int64_t open = db.last_insert_rowid();
  for (const std::int64_t order : {invoiced, open})
    db.execute("INSERT INTO order_items (order_id, description, item_price, quantity) VALUES (?, 'Vase', 25, 1)",
               {order});
  // The invoice is written as a bare row and no PDF is produced. That is enough, because the test
  // looks at the PDF links without fetching them.
  db.execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount) "
      "VALUES ('2026-0001', ?, ?, '2026-03-01', '2026-03-15', 'offen', 25)",
      {invoiced, customer});
  const std::int64_t invoice = db.last_insert_rowid();
  // The correction points at the first invoice through credit_for_invoice_id and carries the same
  // order id, with a negative amount.
  db.execute(
      "INSERT INTO invoices (invoice_number, order_id, customer_id, issue_date, due_date, status, amount, "
      "credit_for_invoice_id) VALUES ('RK-2026-0001', ?, ?, '2026-03-05', '', 'bezahlt', -5, ?)",
      {invoiced, customer, invoice});
  const std::int64_t credit = db.last_insert_rowid();
  db.commit();

  Browser browser(profile);
  browser.open(page(invoiced));
  // getAttribute gives the href as written in the page, not the resolved absolute address, so it
  // can be compared with plain paths. Anchors without an href give null, which the lambda below
  // skips.
  const auto hrefs = browser.evaluate(
      "Array.from(document.querySelectorAll('a')).map(function (a) { return a.getAttribute('href'); })");
  // rfind with position 0 tests only the start of the string, so this is a prefix match.
  const auto has = [&hrefs](const std::string& prefix) {
    for (const auto& h : hrefs)
      if (h.is_string() && h.get<std::string>().rfind(prefix, 0) == 0) return true;
    return false;
  };
  const std::string invoice_url = "/rechnungen/" + std::to_string(invoice);
  // The question mark ends the id: with invoice 1, "/rechnungen/1?" matches neither
  // "/rechnungen/12" nor the PDF link.
  EXPECT_TRUE(has(invoice_url + "?")) << hrefs.dump();
  EXPECT_TRUE(has(invoice_url + "/pdf")) << hrefs.dump();
  EXPECT_TRUE(has("/rechnungen/" + std::to_string(credit) + "/pdf")) << hrefs.dump();
  EXPECT_FALSE(has("/rechnungen/neu")) << "one invoice per order";

  browser.submit("document.querySelector('a[href^=\"" + invoice_url + "?\"]').click();");
  EXPECT_EQ(browser.evaluate("location.pathname"), invoice_url);
  EXPECT_NE(browser.evaluate("document.body.innerText").get<std::string>().find("2026-0001"), std::string::npos);

  browser.open(page(open));
  browser.submit("document.querySelector('a[href^=\"/rechnungen/neu\"]').click();");
  EXPECT_EQ(browser.evaluate("location.pathname"), "/rechnungen/neu");
  // The new invoice page receives the order by row id in its query string.
  EXPECT_NE(browser.evaluate("location.search").get<std::string>().find("order_id=" + std::to_string(open)),
            std::string::npos);
}

}  // namespace
