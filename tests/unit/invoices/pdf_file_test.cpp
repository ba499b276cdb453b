// The printed invoice: file names by kind, a few real prints through the
// headless browser read back as text, the reuse of a stored file, and the
// unsaved preview that takes no number.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "app/invoices/pdf_file.h"
#include "app/pdf/designs.h"
#include "common/pdf_text.h"
#include "support/files.h"
#include "support/local_time.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"

namespace invoices_test {
namespace {

namespace fs = std::filesystem;
namespace inv = app::invoices;

using test_common::pdf_text;

// Shared fixture for the print tests. The base class supplies the database, the application, the
// HTTP client and the data folder; this class adds a web context on top, so SetUp and TearDown
// have to nest around the base calls.
class PdfFile : public DbTest {
 protected:
  // Held by pointer because it is built from *application and so can only be created once the base
  // SetUp has run.
  std::unique_ptr<web::AppContext> app_ctx;
  void SetUp() override {
    DbTest::SetUp();
    app_ctx = std::make_unique<web::AppContext>(*application);
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the context refers to the application, so it
    // goes before the base class cleans up.
    app_ctx.reset();
    DbTest::TearDown();
  }
  // Plain byte search, case-sensitive and without normalising blanks, so a text that wraps in the
  // printed page is not found unless the caller squeezes the blanks first.
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// Each row of the table pairs an invoice with the credit-note kind and the file name expected for
// it. Without credit_for there is no suffix; with it, the kind "withdrawal" gives "-Widerruf",
// while "cancellation" and a missing kind both give "-Storno". RK-2026-0004 has no order and
// therefore no kind, yet its name still ends in "-Storno".
TEST_F(PdfFile, FileNameByKind) {
  const auto anna = add_customer("Anna Beispiel");
  const auto standard = add_order(anna, nullptr, nullptr, "standard");
  const auto individual = add_order(anna, nullptr, nullptr, "individual");
  const auto digital = add_order(anna, nullptr, nullptr, "digital");
  // This order is deleted further down while an invoice still points to it; the kind and the file
  // name must come out even then.
  const auto vanished = add_order(anna);
  const auto original = add_invoice(anna, "2026-0001", individual);
  struct Case {
    const char* number;
    sql::Value order_id;
    sql::Value credit_for;
    std::optional<std::string> kind;
    const char* file;
  };
  const std::vector<Case> cases = {
      {"2026-0002", individual, nullptr, std::nullopt, "Rechnung-2026-0002.pdf"},
      {"RK-2026-0001", standard, original, "withdrawal", "Rechnung-RK-2026-0001-Widerruf.pdf"},
      {"RK-2026-0002", individual, original, "cancellation", "Rechnung-RK-2026-0002-Storno.pdf"},
      {"RK-2026-0003", digital, original, "cancellation", "Rechnung-RK-2026-0003-Storno.pdf"},
      {"RK-2026-0004", nullptr, original, std::nullopt, "Rechnung-RK-2026-0004-Storno.pdf"},
      {"RK-2026-0005", vanished, original, "cancellation", "Rechnung-RK-2026-0005-Storno.pdf"},
  };
  std::vector<std::int64_t> ids;
  // The ids are collected in table order, so ids[i] belongs to cases[i] in the checks below.
  for (const Case& c : cases) ids.push_back(add_invoice(anna, c.number, c.order_id, "", "bezahlt", -1, c.credit_for));
  db->execute("PRAGMA foreign_keys = OFF");
  db->execute("DELETE FROM orders WHERE id = ?", {vanished});
  db->commit();
  db->execute("PRAGMA foreign_keys = ON");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const sql::Row row = invoice_row(ids[i]);
    EXPECT_EQ(inv::detail::_credit_note_kind(*db, row), cases[i].kind) << cases[i].number;
    EXPECT_EQ(inv::invoice_file_path(*db, row), data_dir / "rechnungen" / "2026" / cases[i].file);
  }
  // A date that would leave the invoice folder names no file.
  db->execute("UPDATE invoices SET issue_date = '../x' WHERE id = ?", {ids[0]});
  db->commit();
  EXPECT_THROW(inv::invoice_file_path(*db, invoice_row(ids[0])), support::UserError);
  // Dropping a stored PDF has to be tolerant where building the path is strict: neither the
  // unusable date set above nor an id without an invoice may throw.
  EXPECT_NO_THROW(inv::detail::_invalidate_invoice_pdf(*db, ids[0]));
  EXPECT_NO_THROW(inv::detail::_invalidate_invoice_pdf(*db, 999999));
}

TEST_F(PdfFile, PageWritesTheFileOnceAndReusesIt) {
  for (const auto& [key, value] :
       {std::pair{"company_owner_name", "Anna Beispiel"}, std::pair{"company_email", "info@druckwerk.example"},
        std::pair{"company_tax_number", "12/345/67890"}})
    app::db::set_setting(*db, key, value);
  db->commit();
  // The invoice is dated today, so the expected folder and file name follow the local clock
  // instead of a fixed year.
  const std::string year = support::format_local_now("%Y");
  const std::string today = support::format_local_now("%Y-%m-%d");
  const auto customer = add_customer("Bernd Kunde");
  db->execute(
      "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, status, amount) "
      "VALUES (?, ?, ?, '', 'bezahlt', 12.5)",
      {year + "-0001", customer, today});
  db->commit();
  // Read before add_line, because a further insert on this connection would replace the value.
  const std::int64_t id = db->last_insert_rowid();
  add_line(id, "Vase", 12.5, 0);

  // Opening the invoice page, not its /pdf address, is what must create the file here.
  auto r = client->get("/rechnungen/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.data().substr(0, 400);
  const fs::path file = data_dir / "rechnungen" / year / ("Rechnung-" + year + "-0001.pdf");
  ASSERT_TRUE(fs::is_regular_file(file));
  const std::string text = pdf_text(file);
  for (const std::string& part : {year + "-0001", std::string("Vase"), std::string("Seite 1 von 1"),
                                  std::string("Anna Beispiel · info@druckwerk.example · St.-Nr. 12/345/67890")})
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // From now on the stored file is handed out as it is.
  support::files::write_atomic(file, "%PDF-kept");
  // The marker text is no real print, so getting exactly these bytes back shows that nothing was
  // rendered anew. The page is then opened once more and the file read again, to show that this
  // visit does not overwrite it either.
  r = client->get("/rechnungen/" + std::to_string(id) + "/pdf");
  EXPECT_EQ(r.data(), "%PDF-kept");
  EXPECT_EQ(client->get("/rechnungen/" + std::to_string(id)).status, 200);
  EXPECT_EQ(support::files::read_file(file), "%PDF-kept");
  EXPECT_EQ(client->get("/rechnungen/999999/pdf").status, 404);
}

TEST_F(PdfFile, FormPreviewPrintsWithoutANumber) {
  const auto customer = add_customer("Bernd Kunde");
  // The price travels as typed in a German form: 12%2C50 decodes to 12,50, the same text looked
  // for in the print.
  const auto r = client->get("/rechnungen/vorschau?customer_id=" + std::to_string(customer) +
                             "&item_description=Vase&item_price=12%2C50");
  ASSERT_EQ(r.status, 200) << r.data().substr(0, 400);
  EXPECT_EQ(r.content_type(), "application/pdf");
  EXPECT_EQ(r.headers.get("Content-Disposition").value_or(""), "inline; filename=\"Rechnung-Vorschau.pdf\"");
  // The copy for reading back lies directly in the data folder, outside "rechnungen", so it does
  // not disturb the count of stored files at the end.
  const fs::path file = data_dir / "vorschau.pdf";
  std::ofstream(file, std::ios::binary) << r.data();
  const std::string text = pdf_text(file);
  for (const char* part : {"wird beim Erstellen vergeben", "Vase", "12,50", "Bernd Kunde", "Seite 1 von 1"})
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;
  // Neither a number counter in the settings nor an invoice row may exist after the preview.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM settings WHERE key LIKE 'next_invoice_number_%'").as_int(), 0);
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM invoices").as_int(), 0);
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(data_dir / "rechnungen"), {}), 0) << "nothing stored";
}

// What a German invoice must carry, in every design: the business
// customer's postal address, the shop's name, address and tax number, number
// and date, the date of supply and the small trader's VAT note; a correction
// invoice and an invoice without order as well.
TEST_F(PdfFile, EveryDesignCarriesTheRequiredContent) {
  for (const auto& [key, value] :
       {std::pair{"company_name", "Druckwerk Beispiel"}, std::pair{"company_owner_name", "Anna Beispiel"},
        std::pair{"company_street", "Werkstraße 3"}, std::pair{"company_zip_code", "04109"},
        std::pair{"company_city", "Leipzig"}, std::pair{"company_email", "info@druckwerk.example"},
        std::pair{"company_tax_number", "12/345/67890"}})
    app::db::set_setting(*db, key, value);
  db->execute(
      "INSERT INTO customers (name, street, zip_code, city) VALUES ('Muster Maschinenbau GmbH', 'Hauptstraße 5', "
      "'10115', 'Berlin')");
  db->commit();
  const std::int64_t customer = db->last_insert_rowid();
  const auto order = add_order(customer);
  add_part(order, "Getriebegehäuse", 312.5, 1.0);
  // The shipping event supplies the date of supply. It lies before the invoice date, 27.02.2026
  // against 01.03.2026, so the check cannot confuse the two. The correction invoice shares the
  // order and must show the same day.
  db->execute(
      "INSERT INTO order_status_history (order_id, event_type, created_at) VALUES (?, 'shipped', "
      "'2026-02-27 10:00:00')",
      {order});
  db->commit();
  const auto invoice = add_invoice(customer, "2026-0001", order, "2026-03-15", "offen", 312.5);
  const auto credit = add_invoice(customer, "RK-2026-0001", order, "", "bezahlt", -312.5, invoice);
  // With no order there is no shipping event, so the paper must state that the date of supply
  // equals the invoice date.
  const auto free_form = add_invoice(customer, "2026-0002", nullptr, "2026-03-15", "offen", 280);
  add_line(free_form, "Reparatur", 280.0, 0);

  const std::vector<std::string> shop = {"Druckwerk Beispiel", "Anna Beispiel", "Werkstraße 3", "04109 Leipzig",
                                         "St.-Nr. 12/345/67890"};
  const std::vector<std::string> customer_address = {"Muster Maschinenbau GmbH", "Hauptstraße 5", "10115 Berlin"};
  const std::string note = "Gemäß § 19 UStG wird keine Umsatzsteuer berechnet.";
  struct Document {
    const char* name;
    std::int64_t id;
    std::vector<std::string> own;
  } documents[] = {
      {"invoice", invoice, {"2026-0001", "01.03.2026", "312,50", "Leistungsdatum", "27.02.2026"}},
      {"correction invoice", credit, {"RK-2026-0001", "Korrekturrechnung", "Leistungsdatum", "27.02.2026"}},
      {"invoice without order", free_form, {"2026-0002", "280,00", "Leistungsdatum entspricht Rechnungsdatum"}},
  };
  // One browser serves every design and document, passed by pointer into each render call.
  platform::PdfPrinter browser;
  for (const auto& design : app::pdf::designs::DESIGNS) {
    // The render call takes no design argument; the choice reaches it through this setting, which
    // must be stored before the documents are printed.
    app::db::set_setting(*db, "pdf_design", std::string(design.key));
    db->commit();
    for (const Document& d : documents) {
      // Design key and invoice id together keep the prints apart, so no document overwrites
      // another.
      const fs::path file = data_dir / (std::string(design.key) + "-" + std::to_string(d.id) + ".pdf");
      support::files::write_atomic(
          file, inv::render_invoice_pdf_bytes(*db, d.id, std::nullopt, false, std::nullopt, &browser).value());
      // Lines of a narrow column wrap: compare with single blanks.
      const std::string text = std::regex_replace(pdf_text(file), std::regex(" +"), " ");
      // Starts from the texts specific to this document and adds those that all three share: the
      // VAT note, the shop's details and the customer's address.
      std::vector<std::string> wanted = d.own;
      wanted.push_back(note);
      wanted.insert(wanted.end(), shop.begin(), shop.end());
      wanted.insert(wanted.end(), customer_address.begin(), customer_address.end());
      for (const std::string& part : wanted)
        EXPECT_TRUE(has(text, part)) << design.key << ", " << d.name << ": " << part << "\n" << text;
    }
  }
}

TEST_F(PdfFile, GivenBrowserStaysOpen) {
  const auto customer = add_customer("Bernd Kunde");
  const auto id = add_invoice(customer, "2026-0001", nullptr, "", "bezahlt", 5, nullptr, "Reparatur");
  platform::PdfPrinter browser;
  const std::string bytes = inv::render_invoice_pdf_bytes(*db, id, std::nullopt, false, std::nullopt, &browser).value();
  // rfind with position 0 can match only at the very start, so this tests the prefix.
  EXPECT_EQ(bytes.rfind("%PDF", 0), 0u);
  // A pid of -1 would mean that no browser is running. The check is repeated after the second
  // print, so both calls must leave the caller's browser open.
  EXPECT_NE(browser.browser_pid(), -1);
  const fs::path path = inv::ensure_invoice_pdf_file(*db, id, &browser);
  EXPECT_EQ(path, data_dir / "rechnungen" / "2026" / "Rechnung-2026-0001.pdf");
  EXPECT_TRUE(has(pdf_text(path), "Reparatur"));
  EXPECT_NE(browser.browser_pid(), -1);
}

}  // namespace
}  // namespace invoices_test
