// The EÜR figures, the page, the export archive and its naming rules.
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/accounting/euer.h"
#include "app/accounting/export.h"
#include "app/core/formatting.h"
#include "app/core/formatting.h"
#include "fixture.h"
#include "platform/pdf_printer.h"
#include "support/files.h"
#include "web/context.h"

namespace {

namespace fs = std::filesystem;
using accounting_test::AppTest;
using app::accounting::_unique;
using app::accounting::safe_name;

// Pins how free text becomes part of a file name. A run of unsuitable characters turns into one
// dash, so " & " gives "-", but a dash already in the text is kept beside its neighbours: " - "
// gives "---". Umlauts stay while é and è do not. Dashes and dots are trimmed at the end, and text
// with nothing usable falls back to "Beleg".
TEST(EuerNames, SafeName) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"", 60, "Beleg"},
      {"   ", 60, "Beleg"},
      {"€ / %", 60, "Beleg"},
      {"Filament rot", 60, "Filament-rot"},
      {"Bürobedarf & Co.", 60, "Bürobedarf-Co"},
      {"Strom - Abschlag", 60, "Strom---Abschlag"},
      {"a_b.c-d", 60, "a_b.c-d"},
      {"Café Crème", 60, "Caf-Cr-me"},
      {"abcde-fgh", 6, "abcde"},
      {"abcd..efgh", 5, "abcd"},
      {"Straße", 4, "Stra"},
  };
  // The limit cuts first and the trimming follows: "abcde-fgh" cut to 6 is "abcde-", which becomes
  // "abcde". A result may therefore be shorter than the limit.
  for (const Case& c : cases) EXPECT_EQ(safe_name(c.text, c.limit), c.expected) << c.text;
}

// Names are compared without regard to case, umlauts included, so that files do not overwrite each
// other when unpacked on a file system that ignores case. The number goes before the extension, or
// at the end if there is none, and the spelling of the name is kept.
TEST(EuerNames, UniqueAcrossCaseAndFolders) {
  std::set<std::string> used;
  // The rows depend on their order, since `used` carries over from one call to the next. The third
  // name already meets two taken spellings of itself and so gets "-3".
  const std::pair<std::string, std::string> cases[] = {
      {"Rechnung-1.pdf", "Rechnung-1.pdf"},
      {"rechnung-1.PDF", "rechnung-1-2.PDF"},
      {"Rechnung-1.pdf", "Rechnung-1-3.pdf"},
      {"Ärger.jpg", "Ärger.jpg"},
      {"ärger.jpg", "ärger-2.jpg"},
      {"ohne", "ohne"},
      {"OHNE", "OHNE-2"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(_unique(name, used), expected) << name;
}

// The CSV's dates and amounts, as its cells write them.
TEST(EuerNames, DatesAndAmounts) {
  using app::Cents;
  using app::formatting::format_money_field;
  using app::formatting::german_date;
  EXPECT_EQ(german_date("2025-03-14"), "14.03.2025");
  // A time after the date is dropped, because payments store a timestamp where invoices and
  // expenses store a plain day.
  EXPECT_EQ(german_date("2025-03-14 10:22:01"), "14.03.2025");
  EXPECT_EQ(german_date(""), "");
  // Text that is no date comes back unchanged instead of failing. The same holds for 2025-02-30,
  // which has the right form but is no day of the calendar.
  EXPECT_EQ(german_date("gestern"), "gestern");
  EXPECT_EQ(german_date("2025-02-30"), "2025-02-30");
  EXPECT_EQ(format_money_field(Cents::of(1250)), "12,50");
  EXPECT_EQ(format_money_field(Cents::of(-1250)), "-12,50");
  EXPECT_EQ(format_money_field(Cents()), "0,00");
  // A real amount is rounded to the nearest cent: 1234.567 becomes 123457 cents. The field has no
  // thousands separator, as the next case shows too.
  EXPECT_EQ(format_money_field(Cents::from_real(1234.567)), "1234,57");
  EXPECT_EQ(format_money_field(Cents::of(123456789)), "1234567,89");
}

// Writes customers, invoices and payments straight into the tables, past the application's forms,
// so that a test can set up states such as odd amounts or a payment for an order that does not
// exist. Each helper commits, because the pages are asked for afterwards and the next helper may
// need to start outside a transaction.
class Euer : public AppTest {
 protected:
  std::int64_t customer(const std::string& name) {
    db->execute("INSERT INTO customers (name) VALUES (?)", {name});
    db->commit();
    return db->last_insert_rowid();
  }
  // Issue and due date are fixed, so only `paid_date` can move an invoice into a year. An empty
  // `paid_date` is stored as NULL, meaning not paid. `credit_for` makes the row a correction of
  // that invoice; its amount is then passed as a negative number.
  std::int64_t invoice(const std::string& number, std::int64_t customer_id, double amount, const std::string& status,
                       const std::string& paid_date, std::optional<std::int64_t> credit_for = std::nullopt) {
    db->execute(
        "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, status, amount, paid_date, "
        "credit_for_invoice_id) VALUES (?, ?, '2024-12-20', '2025-01-03', ?, ?, ?, ?)",
        {number, customer_id, status, amount, paid_date.empty() ? sql::Value() : sql::Value(paid_date), credit_for});
    db->commit();
    return db->last_insert_rowid();
  }
  std::int64_t payment(const std::string& number, double amount, std::optional<double> refunded,
                       const std::string& paid_at, std::optional<std::int64_t> order_id = std::nullopt,
                       const std::string& customer_name = "") {
    db->execute("PRAGMA foreign_keys = OFF");
    db->execute(
        "INSERT INTO payments (payment_number, amount, refunded_amount, paid_at, order_id, customer_name) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {number, amount, refunded, paid_at, order_id,
         customer_name.empty() ? sql::Value() : sql::Value(customer_name)});
    db->commit();
    db->execute("PRAGMA foreign_keys = ON");
    return db->last_insert_rowid();
  }
};

// A payment without invoice is labelled by what it was for, then by who paid.
TEST_F(Euer, PaymentLabelsTakeTheDescriptionFirst) {
  const std::int64_t anna = customer("Anna");
  // Each row takes away the source that won in the row before: the description, then the linked
  // customer's own name, then the name typed on the payment, and at last the fixed word
  // "Direktverkauf".
  struct Case {
    const char* number;
    const char* description;
    bool linked;
    const char* customer_name;
    const char* label;
  } cases[] = {
      {"PAY-2025-0001", "Vase auf dem Markt", true, "Maria Muster", "Vase auf dem Markt"},
      {"PAY-2025-0002", "", true, "Maria Muster", "Anna"},
      {"PAY-2025-0003", "", false, "Maria Muster", "Maria Muster"},
      {"PAY-2025-0004", "", false, "", "Direktverkauf"},
  };
  for (const Case& c : cases) {
    const std::int64_t id = payment(c.number, 10, std::nullopt, "2025-03-01 10:00:00", std::nullopt, c.customer_name);
    // The helper sets neither description nor customer, so they are added here. Empty values go in
    // as NULL.
    db->execute(
        "UPDATE payments SET description = ?, customer_id = ? WHERE id = ?",
        {*c.description ? sql::Value(c.description) : sql::Value(), c.linked ? sql::Value(anna) : sql::Value(), id});
    db->commit();
  }
  const auto data = app::accounting::euer_context(*db, std::string("2025"), "/euer/");
  ASSERT_EQ(data.einnahmen_liste.size(), std::size(cases));
  for (const Case& c : cases) {
    // Looked up by number because the list has its own order, not that of the inserts. The ASSERT
    // below stops the test before a missing entry would be dereferenced.
    const auto item = std::find_if(data.einnahmen_liste.begin(), data.einnahmen_liste.end(),
                                   [&](const auto& i) { return i.number == c.number; });
    ASSERT_NE(item, data.einnahmen_liste.end()) << c.number;
    EXPECT_EQ(item->label, c.label) << c.number;
  }
}

// Mixes entries that count in 2025 with ones that must stay out, then checks the computed figures
// and the rendered page against each other.
TEST_F(Euer, ContextOfASmallYear) {
  // One category per line. Their order is also the order of the expense totals expected below.
  app::db::set_setting(*db, "expense_categories", "Material\nStrom");
  db->commit();
  const std::int64_t anna = customer("Anna");
  // Issued in December, paid in January: counts in 2025.
  const std::int64_t first = invoice("2025-0001", anna, 100, "bezahlt", "2025-01-05");
  // Open and without a payment date: it must appear neither in the sum nor in the list.
  invoice("2025-0002", anna, 50, "offen", "");
  invoice("RK-2025-0001", anna, -20, "bezahlt", "2025-01-05", first);
  // Counts with what is left after the refund, 100 - 20 = 80, and its label names the refunded
  // part.
  payment("PAY-2025-0001", 100, 20, "2025-01-05 09:00:00", std::nullopt, "Laufkunde");
  // No order 7 exists. The reference alone is enough to make the entry an "order_payment" instead
  // of a "direct_sale".
  payment("PAY-2025-0002", 30, std::nullopt, "2025-02-01 10:00:00", 7);
  add_expense("2025-01-10", "Material", "Spule", 12.5);
  // A category no longer in the setting. Its expenses still count and are listed after the
  // configured categories.
  add_expense("2025-03-01", "Entfernt", "Alt", 4);
  // Outside the selected year, so it adds nothing to the sums, but it makes 2023 one of the years
  // on offer. The next expense has an unreadable date and must affect neither.
  add_expense("2023-06-01", "Strom", "Abschlag", 9);
  add_expense("kaputt", "Strom", "Ohne Datum", 1);

  const auto data = app::accounting::euer_context(*db, std::string("2025"), "/euer/?year=2025");
  const int current = std::stoi(year);
  // The current year is on offer even without entries. Sorting and removing duplicates keeps the
  // expectation right when the current year is itself one of the others.
  std::vector<int> years{current, 2025, 2023};
  std::sort(years.begin(), years.end(), std::greater<>());
  years.erase(std::unique(years.begin(), years.end()), years.end());
  EXPECT_EQ(data.available_years, years);
  EXPECT_EQ(data.selected_year, 2025);
  using app::Cents;
  // In cents: 10000 - 2000 + 8000 + 3000 = 19000. Expenses are 1250 + 400 = 1650, which leaves a
  // result of 17350.
  EXPECT_EQ(data.einnahmen, Cents::of((100 - 20 + 80 + 30) * 100));
  EXPECT_EQ(data.ausgaben, Cents::of(1650));
  EXPECT_EQ(data.gewinn, Cents::of(19000 - 1650));
  // Strom is listed with zero, since a configured category shows up even if the year has no
  // expense in it.
  const std::vector<std::pair<std::string, Cents>> by_category{
      {"Material", Cents::of(1250)}, {"Strom", Cents()}, {"Entfernt", Cents::of(400)}};
  EXPECT_EQ(data.ausgaben_by_category, by_category);

  ASSERT_EQ(data.einnahmen_liste.size(), 4u);
  // Newest day first; on one day the higher number first.
  EXPECT_EQ(data.einnahmen_liste[0].number, "PAY-2025-0002");
  EXPECT_EQ(data.einnahmen_liste[0].kind, "order_payment");
  // Three entries share 5 January. Compared as text and in descending order, "RK-" comes before
  // "PAY-", and that before "2025-".
  EXPECT_EQ(data.einnahmen_liste[1].number, "RK-2025-0001");
  EXPECT_TRUE(data.einnahmen_liste[1].credit);
  EXPECT_EQ(data.einnahmen_liste[1].kind, "invoice");
  EXPECT_EQ(data.einnahmen_liste[2].number, "PAY-2025-0001");
  EXPECT_EQ(data.einnahmen_liste[2].kind, "direct_sale");
  EXPECT_EQ(data.einnahmen_liste[2].amount, app::Cents::of(8000));
  EXPECT_EQ(data.einnahmen_liste[2].label, "Laufkunde \u00b7 20,00 \u20ac erstattet");
  EXPECT_EQ(data.einnahmen_liste[3].label, "Anna");
  // The way back is itself a URL with a query, so its slashes, question mark and equals sign are
  // percent-encoded to remain a single parameter.
  EXPECT_EQ(data.einnahmen_liste[3].url, "/rechnungen/" + std::to_string(first) + "?back=%2Feuer%2F%3Fyear%3D2025");
  ASSERT_EQ(data.ausgaben_liste.size(), 2u);
  EXPECT_EQ(data.ausgaben_liste[0]["description"].as_text(), "Alt");

  // Text that is no number, a year not on offer and an empty value all fall back to the current
  // year instead of raising an error.
  for (const char* asked : {"abc", "1999", ""}) {
    EXPECT_EQ(app::accounting::euer_context(*db, std::string(asked), "/euer/").selected_year, current) << asked;
  }
  EXPECT_EQ(client->get("/euer/?year=abc").status, 200);

  // The page lists the entries newest first, each linked to its page with
  // the way back to this year.
  const auto page = client->get("/euer/?year=2025");
  ASSERT_EQ(page.status, 200);
  const std::string& body = page.body;
  const std::string back = "?back=%2Feuer%2F%3Fyear%3D2025";
  std::vector<std::string> in_order;
  for (const auto& item : data.einnahmen_liste) {
    const std::string prefix = item.kind == "invoice" ? "/rechnungen/" : "/zahlungen/";
    in_order.push_back("<a href=\"" + prefix + std::to_string(item.id) + back + "\">" + item.number + "</a>");
  }
  for (const auto& row : data.ausgaben_liste)
    in_order.push_back("<a href=\"/ausgaben/" + std::to_string(row["id"].as_int()) + "/bearbeiten" + back + "\">" +
                       row["description"].as_text() + "</a>");
  std::size_t at = 0;
  // Each search starts where the last match was found, so a link that is present but out of order
  // fails as well. Income is expected before the expenses.
  for (const std::string& expected : in_order) {
    const std::size_t found = body.find(expected, at);
    ASSERT_NE(found, std::string::npos) << expected;
    at = found;
  }
  EXPECT_NE(body.find("Laufkunde \u00b7 20,00 \u20ac erstattet"), std::string::npos);
  EXPECT_NE(body.find("<td>Entfernt</td>"), std::string::npos);
}

// Unpacks an archive held in memory into name and content pairs, in the order the entries have in
// the archive. An archive that cannot be opened gives an empty list, so callers check the size or
// look for an entry before they index.
std::vector<std::pair<std::string, std::string>> read_zip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes with the caller: libzip reads from them but does not free them, so
  // `bytes` has to outlive the open archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  std::vector<std::pair<std::string, std::string>> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // The size from the stat is the unpacked one, so the buffer holds the whole content and one
    // read can fill it.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    // Strict: a name without the UTF-8 mark would be read as CP437.
    out.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT), data);
  }
  zip_close(za);
  return out;
}

// The compression method of each entry, by name.
std::map<std::string, int> zip_methods(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  std::map<std::string, int> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // The name belongs to the archive and is gone after zip_close; the map key keeps a copy.
    out[st.name] = st.comp_method;
  }
  zip_close(za);
  return out;
}

// Amounts stored with more than two decimals (written before amounts were
// kept to the cent) count as the cents the statement lists them with, a half
// cent away from zero as written: its totals are the sums of its entries.
TEST_F(Euer, TotalsAreTheSumsOfTheListedAmounts) {
  app::db::set_setting(*db, "expense_categories", "Material");
  db->commit();
  const std::int64_t anna = customer("Anna");
  // 1.005 has no exact binary form and lies slightly below the half cent, so plain rounding of the
  // double would give 1.00. Expected is 1.01, going by the decimal digits.
  invoice("2025-0001", anna, 1.005, "bezahlt", "2025-02-01");
  // Amount and refund are rounded each on their own: 34 - 11 = 23 cents.
  payment("PAY-2025-0001", 0.335, 0.105, "2025-02-02 09:00:00");
  // Three times half a cent shows whether entries are rounded before adding: 1 + 1 + 1 = 3 cents,
  // whereas the raw sum 0.015 would give only 2.
  for (int i = 0; i < 3; ++i) add_expense("2025-03-0" + std::to_string(i + 1), "Material", "Rest", 0.005);
  add_expense("2025-03-05", "Material", "Spule", 2.675);

  const auto data = app::accounting::euer_context(*db, std::string("2025"), "/euer/");
  using app::Cents;
  Cents listed_income, listed_expenses;
  for (const auto& item : data.einnahmen_liste) listed_income += item.amount;
  std::vector<double> expense_amounts;
  for (const sql::Row& row : data.ausgaben_liste) {
    // The rows must already carry the rounded amount, because this is the value the list shows.
    // The check below expects 2.68 and 0.01, not the stored 2.675 and 0.005.
    expense_amounts.push_back(row["amount"].as_double());
    listed_expenses += Cents::from_real(row["amount"].as_double());
  }
  EXPECT_EQ(data.einnahmen, Cents::of(101 + 34 - 11));
  EXPECT_EQ(data.einnahmen, listed_income);
  // 268 + 3 = 271 cents. The raw amounts add up to 2.69.
  EXPECT_EQ(data.ausgaben, Cents::of(271));
  EXPECT_EQ(data.ausgaben, listed_expenses);
  EXPECT_EQ(expense_amounts, (std::vector<double>{2.68, 0.01, 0.01, 0.01}));
  EXPECT_EQ(data.ausgaben_by_category, (std::vector<std::pair<std::string, Cents>>{{"Material", Cents::of(271)}}));
  EXPECT_EQ(data.gewinn, Cents::of(124 - 271));
}

// Follows one export from the forms to the finished archive: entry names and order, compression,
// the exact bytes of the list and the text of the summary. It needs a working Chromium for the
// PDFs and `pdftotext` on the path.
TEST_F(Euer, ExportArchiveWithChromium) {
  const std::string y = year;
  auto r =
      post("/ausgaben/neu",
           {{"date", y + "-01-15"}, {"category", "Material"}, {"description", "Filament rot"}, {"amount", "12,50"}},
           {{"receipt", "Quittung Tankstelle.JPG", "\xff\xd8\xff JPEGDATA", "image/jpeg"}});
  ASSERT_EQ(r.status, 302);
  // Same date, category and description: the second receipt gets "-2".
  post("/ausgaben/neu",
       {{"date", y + "-01-15"}, {"category", "Material"}, {"description", "Filament rot"}, {"amount", "3"}},
       {{"receipt", "b.jpg", "\xff\xd8\xff J2", "image/jpeg"}});
  // Two cases in one: no file is stored for "fehlt.pdf", so the list must say "Beleg fehlt" and
  // the archive gets no entry for it. The description starts like a formula and must be written
  // with an apostrophe in front, so that a spreadsheet takes it as text.
  add_expense(y + "-02-01", "Strom", "=SUMME(A1)", 5, "fehlt.pdf");
  // An entry name outside ASCII is marked as UTF-8.
  const std::int64_t office = add_expense(y + "-03-01", "Bürobedarf", "Ordner", 4, "o.png");
  // A receipt lies on disk under the expense's id plus the extension of its recorded name; "o.png"
  // itself is not used as a file name.
  std::ofstream(data_dir / "ausgaben" / (std::to_string(office) + ".png")) << "PNG";
  const std::int64_t anna = customer("Anna");
  // Still open, so it is no income and brings no PDF. Only the paid correction below enters the
  // export.
  const std::int64_t original = invoice(y + "-0001", anna, 12.5, "offen", "");
  invoice("RK-" + y + "-0001", anna, -12.5, "bezahlt", y + "-02-02", original);

  r = client->get("/euer/export?year=" + y);
  ASSERT_EQ(r.status, 200) << r.data().substr(0, 300);
  EXPECT_EQ(r.content_type(), "application/zip");
  EXPECT_EQ(r.headers.get("Content-Disposition", ""), "attachment; filename=Norvelka-EUER-" + y + ".zip");
  const auto entries = read_zip(r.data());
  // Summary, list, one correction invoice and three receipts. Checked with ASSERT because the
  // entries are then read by index.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].first, "Uebersicht-" + y + ".pdf");
  EXPECT_EQ(entries[0].second.rfind("%PDF", 0), 0u);
  EXPECT_EQ(entries[1].first, "Einnahmen-und-Ausgaben-" + y + ".csv");
  // PDFs and pictures are compressed already and go in as they are; the
  // list is deflated.
  const auto methods = zip_methods(r.data());
  EXPECT_EQ(methods.at("Uebersicht-" + y + ".pdf"), ZIP_CM_STORE);
  EXPECT_EQ(methods.at("Einnahmen-und-Ausgaben-" + y + ".csv"), ZIP_CM_DEFLATE);
  // The correction invoice's PDF, made by the export, under the income.
  const std::string credit_pdf = "Einnahmen/Rechnung-RK-" + y + "-0001-Storno.pdf";
  EXPECT_EQ(entries[2].first, credit_pdf);
  EXPECT_EQ(entries[2].second.rfind("%PDF", 0), 0u);
  // Receipts are named from day, category and description, not from the uploaded file name, and
  // the extension is put in lower case. Expenses run from the oldest here, the other way round
  // from the page.
  EXPECT_EQ(entries[3].first, "Ausgaben/" + y + "-01-15_Material_Filament-rot.jpg");
  EXPECT_EQ(entries[3].second, "\xff\xd8\xff JPEGDATA");
  EXPECT_EQ(entries[4].first, "Ausgaben/" + y + "-01-15_Material_Filament-rot-2.jpg");
  // The byte order mark stands in a literal of its own on purpose: joined to "Art", the A would be
  // read as a further hex digit of the last escape. Rows end in CRLF, fields are split by
  // semicolons, and income comes before expenses.
  const std::string expected_csv =
      "\xEF\xBB\xBF"
      "Art;Datum;Belegnummer;Kunde / Beschreibung;Kategorie;Betrag (EUR);Beleg im ZIP\r\n"
      "Einnahme;02.02." +
      y + ";RK-" + y + "-0001;Anna;Korrekturrechnung;-12,50;" + credit_pdf +
      "\r\n"
      "Ausgabe;15.01." +
      y + ";;Filament rot;Material;12,50;Ausgaben/" + y +
      "-01-15_Material_Filament-rot.jpg\r\n"
      "Ausgabe;15.01." +
      y + ";;Filament rot;Material;3,00;Ausgaben/" + y +
      "-01-15_Material_Filament-rot-2.jpg\r\n"
      "Ausgabe;01.02." +
      y +
      ";;'=SUMME(A1);Strom;5,00;Beleg fehlt\r\n"
      "Ausgabe;01.03." +
      y + ";;Ordner;Bürobedarf;4,00;Ausgaben/" + y + "-03-01_Bürobedarf_Ordner.png\r\n";
  EXPECT_EQ(entries[1].second, expected_csv);
  EXPECT_EQ(entries[5].first, "Ausgaben/" + y + "-03-01_Bürobedarf_Ordner.png");
  EXPECT_EQ(entries[5].second, "PNG");

  // The summary read back as text.
  const fs::path pdf = data_dir / "summary.pdf";
  std::ofstream(pdf, std::ios::binary) << entries[0].second;
  // The quotes keep a path with spaces as one argument of the shell. `-layout` keeps the text in
  // the lines in which it is printed, which the searches rely on.
  const std::string command = "pdftotext -layout '" + pdf.string() + "' '" + (data_dir / "summary.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string text = support::files::read_file(data_dir / "summary.txt");
  EXPECT_NE(text.find("Einnahmen und Ausgaben " + y), std::string::npos);
  EXPECT_NE(text.find("Januar"), std::string::npos);
  EXPECT_NE(text.find("Seite 1 von"), std::string::npos);
}

// A receipt's name in the summary stands on one line, also a long one made
// of a long category and description, and a missing receipt says so.
TEST_F(Euer, SummaryShowsEachReceiptNameOnOneLine) {
  const std::string y = year;
  // Long enough that the resulting name would tend to wrap in the summary. The slash in the
  // category below must become a dash, or it would open another folder inside the archive.
  const std::string description = "Filament PLA Schwarz matt 1 kg Spule Nachkauf Lager";
  auto r = post(
      "/ausgaben/neu",
      {{"date", y + "-01-15"}, {"category", "Software/Sonstiges"}, {"description", description}, {"amount", "24,90"}},
      {{"receipt", "Quittung.jpg", "\xff\xd8\xff JPEGDATA", "image/jpeg"}});
  ASSERT_EQ(r.status, 302);
  add_expense(y + "-02-01", "Strom", "Abschlag", 5, "fehlt.pdf");
  r = client->get("/euer/export?year=" + y);
  ASSERT_EQ(r.status, 200) << r.data().substr(0, 300);
  const auto entries = read_zip(r.data());
  const std::string receipt =
      "Ausgaben/" + y + "-01-15_Software-Sonstiges_Filament-PLA-Schwarz-matt-1-kg-Spule-Nachkauf-Lager.jpg";
  // Makes sure the archive really uses this name before the summary is compared with it.
  ASSERT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == receipt; }));

  const fs::path pdf = data_dir / "summary.pdf";
  std::ofstream(pdf, std::ios::binary) << entries[0].second;
  const std::string command = "pdftotext -layout '" + pdf.string() + "' '" + (data_dir / "summary.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string text = support::files::read_file(data_dir / "summary.txt");
  const std::size_t at = text.find("Beleg: Ausgaben/");
  ASSERT_NE(at, std::string::npos) << text;
  // Takes only the rest of this text line. A name broken over two lines would come out shortened
  // and fail the comparison; the padding that the layout mode may leave at the end is removed
  // first.
  std::string line = text.substr(at, text.find('\n', at) - at);
  line.erase(line.find_last_not_of(' ') + 1);
  EXPECT_EQ(line, "Beleg: " + receipt) << text;
  EXPECT_NE(text.find("Beleg fehlt"), std::string::npos) << text;
}

// A refund recorded on an invoice's payment lowers the income where the
// invoice counts it: on the EÜR page, in the archive's list and summary and
// on the start page. Once a correction invoice books the refund, it is
// counted there only.
TEST_F(Euer, RefundOnAnInvoicesPaymentLowersTheIncomeOnce) {
  const std::string y = year;
  const std::int64_t anna = customer("Anna");
  const std::int64_t paid = invoice(y + "-0001", anna, 20, "bezahlt", y + "-01-10");
  const std::int64_t money = payment("PAY-" + y + "-0001", 20, std::nullopt, y + "-01-10 10:00:00");
  const auto has_text = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  // Ties the payment to the invoice. From here on both describe the same 20 €, and the income has
  // to stay at 20,00 rather than 40,00.
  db->execute("UPDATE payments SET invoice_id = ?, customer_id = ? WHERE id = ?", {paid, anna, money});
  db->commit();
  // Compares the EÜR page and the start page with the same amount, so the two cannot drift apart
  // at any of the three stages: paid, refunded and set aside.
  const auto income_shown = [&](const std::string& amount) {
    EXPECT_TRUE(has(client->get("/euer/?year=" + y), "<th>Einnahmen</th><td class=\"num\">" + amount + " €</td>"))
        << amount;
    EXPECT_TRUE(has(client->get("/"), "<p class=\"figure-value\">" + amount + " €</p>")) << amount;
  };
  income_shown("20,00");

  const auto r = post("/zahlungen/" + std::to_string(money) + "/erstattung",
                      {{"refunded_amount", "5,00"}, {"refund_reason", "kulanz"}});
  ASSERT_EQ(r.status, 302);
  ASSERT_EQ(db->scalar("SELECT refunded_amount FROM payments WHERE id = ?", {money}).as_double(), 5.0);
  income_shown("15,00");
  EXPECT_TRUE(has(client->get("/euer/?year=" + y), "Anna \u00b7 5,00 \u20ac erstattet"));
  const auto data = app::accounting::euer_context(*db, y, "/euer/");
  EXPECT_EQ(data.einnahmen, app::Cents::of(1500));
  // A single entry: the refunded payment lowers the invoice's line and does not get one of its
  // own.
  ASSERT_EQ(data.einnahmen_liste.size(), 1u);
  EXPECT_EQ(data.einnahmen_liste[0].amount, app::Cents::of(1500));

  // The archive's list and summary say the same.
  const auto archive = client->get("/euer/export?year=" + y);
  ASSERT_EQ(archive.status, 200) << archive.data().substr(0, 300);
  const auto entries = read_zip(archive.data());
  ASSERT_GE(entries.size(), 2u);
  EXPECT_TRUE(has_text(entries[1].second, "Einnahme;10.01." + y + ";" + y + "-0001;Anna \u00b7 5,00 \u20ac erstattet;" +
                                              "Rechnung;15,00;"))
      << entries[1].second;
  const fs::path pdf = data_dir / "refund-summary.pdf";
  std::ofstream(pdf, std::ios::binary) << entries[0].second;
  const std::string command =
      "pdftotext -layout '" + pdf.string() + "' '" + (data_dir / "refund-summary.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string text = support::files::read_file(data_dir / "refund-summary.txt");
  // The amount before the refund must not turn up anywhere in the summary, neither in a line nor
  // in a total.
  EXPECT_FALSE(has_text(text, "20,00")) << text;
  EXPECT_TRUE(has_text(text, "15,00")) << text;

  // Set aside, the invoice's payment goes back whole by the correction
  // invoice: the year holds nothing of it, not the 5,00 € once more.
  ASSERT_EQ(post("/rechnungen/" + std::to_string(paid) + "/aufheben", {{"reason", "Falscher Kunde"}}).status, 302);
  // Shows that the correction invoice has taken over the payment. From then on the refund must not
  // be deducted separately: 20 - 20 = 0, while counting it again would give -5,00.
  ASSERT_FALSE(db->scalar("SELECT credit_note_id FROM payments WHERE id = ?", {money}).is_null());
  income_shown("0,00");
  EXPECT_EQ(app::accounting::euer_context(*db, y, "/euer/").einnahmen, app::Cents());
}

// Covers the four states of a receipt: extension in capitals, no extension, recorded but missing
// on disk, and none recorded. It then adds the collected entries up by month.
TEST_F(Euer, CollectFindsReceiptsByTheirStoredNames) {
  const fs::path folder = data_dir / "ausgaben";
  fs::create_directories(folder);
  const std::int64_t caps = add_expense("2025-01-02", "Material", "Spule", 10, "BELEG.PDF");
  // The file name has no extension, so the file on disk is the bare id. The amount is rounded to
  // 2.01 for the monthly sums.
  const std::int64_t bare = add_expense("2025-01-02", "Material", "Spule", 2.006, "ohne");
  const std::int64_t gone = add_expense("2025-02-01", "Strom", "Abschlag", 30, "weg.jpg");
  const std::int64_t none = add_expense("2025-02-03", "Strom", "Zweiter", 0.5);
  std::ofstream(folder / (std::to_string(caps) + ".pdf")) << "x";
  std::ofstream(folder / std::to_string(bare)) << "x";
  const std::int64_t anna = customer("Anna");
  const std::int64_t original = invoice("2025-0001", anna, 40, "offen", "");
  invoice("RK-2025-0001", anna, -40, "bezahlt", "2025-02-10", original);

  // The invoice's PDF is printed on the way, which needs the application.
  web::AppContext app_context(*application);
  const auto ctx = app::accounting::euer_context(*db, std::string("2025"), "/euer/");
  const auto [income, expenses] = app::accounting::collect(*db, ctx, folder);
  ASSERT_EQ(expenses.size(), 4u);
  EXPECT_EQ(expenses[0].id, caps);
  EXPECT_EQ(expenses[0].arcname, "Ausgaben/2025-01-02_Material_Spule.pdf");
  // No "-2" here: without the extension this name already differs from the one before.
  EXPECT_EQ(expenses[1].arcname, "Ausgaben/2025-01-02_Material_Spule");
  EXPECT_EQ(expenses[2].id, gone);
  // Recorded but not on disk is kept apart from never recorded: `has_receipt` stays true while
  // `arcname` is empty. The list can only say "Beleg fehlt" because of this difference.
  EXPECT_TRUE(expenses[2].has_receipt);
  EXPECT_FALSE(expenses[2].arcname);
  EXPECT_EQ(expenses[3].id, none);
  EXPECT_FALSE(expenses[3].has_receipt);
  ASSERT_EQ(income.size(), 1u);
  EXPECT_EQ(income[0].kind_label, "Korrekturrechnung");
  // The missing correction-invoice PDF was made and stays stored.
  ASSERT_TRUE(income[0].path);
  EXPECT_TRUE(fs::is_regular_file(*income[0].path));
  ASSERT_TRUE(income[0].arcname);
  EXPECT_EQ(*income[0].arcname, "Einnahmen/" + income[0].path->filename().string());

  // Gives twelve rows whatever the entries are, so months without any stand there with zero.
  const auto rows = app::accounting::months(income, expenses);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0].label, "Januar");
  // 10.00 + 2.01 = 12.01. February has -40.00 of income and 30.00 + 0.50 of expenses, hence
  // -70.50.
  EXPECT_EQ(rows[0].expenses, app::Cents::of(1201));
  EXPECT_EQ(rows[1].income, app::Cents::of(-4000));
  EXPECT_EQ(rows[1].result, app::Cents::of(-7050));
  EXPECT_EQ(rows[11].label, "Dezember");
  EXPECT_EQ(rows[11].result, app::Cents());
}

TEST_F(Euer, ExportOfAnEmptyYear) {
  // Declared outside the block so that the path outlives the response, whose end is what removes
  // the file.
  std::filesystem::path written;
  {
    const auto r = client->get("/euer/export");
    ASSERT_EQ(r.status, 200);
    // The archive is sent from a file of its own, which goes with the answer.
    ASSERT_TRUE(r.file);
    written = *r.file;
    EXPECT_EQ(r.content_length(), std::filesystem::file_size(written));
    const auto entries = read_zip(r.data());
    // Even without entries there are a summary and a list, the latter with nothing but its heading
    // row.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].second,
              "\xEF\xBB\xBF"
              "Art;Datum;Belegnummer;Kunde / Beschreibung;Kategorie;Betrag (EUR);Beleg im ZIP\r\n");
  }
  EXPECT_FALSE(std::filesystem::exists(written));
}

TEST_F(Euer, ExportFailureLeadsBackWithTheMessage) {
  setenv("NORVELKA_PDF_BROWSER", "/nonexistent/chromium", 1);
  // Ends a browser that an earlier test may have left running in the shared printer; otherwise the
  // export could go on using it and the path set above would not matter.
  platform::PdfPrinter::shared().shutdown();
  // A temporary folder of this test alone shows what the export leaves there.
  const std::filesystem::path temp = data_dir / "tmp";
  std::filesystem::create_directories(temp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // A copy, because the pointer from getenv may no longer be valid once setenv changes the
  // variable. Afterwards the pointer only tells whether the variable was set at all.
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", temp.c_str(), 1);
  const auto r = client->get("/euer/export?year=" + year);
  // The environment belongs to the whole process, so it is put back before the checks. An unset
  // variable is removed again rather than left empty.
  if (old_tmpdir)
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else
    unsetenv("TMPDIR");
  unsetenv("NORVELKA_PDF_BROWSER");
  // Drops the printer's state from the failed attempt, so that later tests start it with the usual
  // browser.
  platform::PdfPrinter::shared().shutdown();
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/euer/?year=" + year);
  // The archive's file is gone with the failure.
  EXPECT_TRUE(std::filesystem::is_empty(temp));
  // The export answers with a redirect instead of an error page; the reason is shown on the page
  // the redirect leads to.
  EXPECT_TRUE(has(client->get(*r.location()), "die Rechnungs-PDFs brauchen Chromium."));
}

}  // namespace
