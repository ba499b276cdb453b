// Reading customer CSV files, the column guess, the status of every row
// against the stored customers, the import run and the export bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/utf16.h"
#include "app/customers/records.h"
#include "app/customers/import.h"
#include "app/db/connection.h"
#include "common/temp_dir.h"
#include "fixture.h"
#include "support/errors.h"

using test_common::utf16;

namespace {

using namespace app::customers::csv_import;
using customers_test::AppTest;

// Takes customer files through the whole import: read_csv decodes and splits the bytes,
// guess_mapping assigns columns to fields, analyze gives each row a status against the stored
// customers, and import_rows writes what the statuses allow. The reader and mapping tests need no
// database; those on ImportDb get a fresh one with a connection of their own. The export is
// compared byte by byte. error_of turns a refusal into its message so that it can be compared as a
// text.
std::string error_of(std::string_view raw) {
  try {
    read_csv(raw);
  } catch (const support::UserError& e) {
    return e.what();
  }
  // An empty text means the file was accepted. Exceptions of another type are not caught and fail
  // the test.
  return "";
}

TEST(CustomerCsvReader, RefusalsCarryTheirGermanMessage) {
  const std::string none =
      "In der Datei wurden keine Kunden gefunden – erste Zeile Überschriften, darunter je Kunde eine Zeile.";
  EXPECT_EQ(error_of(""), "Die Datei ist leer.");
  EXPECT_EQ(error_of("Name;Ort\n"), none);
  // Lines that are blank or hold only delimiters do not count, so not even a header is left here.
  EXPECT_EQ(error_of("\n \n;;\n"), none);
  // 0x81 and 0xFF do not form valid UTF-8 here, and 0x81 has no character in Windows-1252, so
  // neither way of decoding can succeed.
  EXPECT_EQ(error_of("Name\n\x81x\xff\n"), "Die Datei konnte nicht gelesen werden (unbekannte Zeichenkodierung).");

  std::string many = "Name\n";
  for (int i = 0; i < 5000; ++i) many += "K" + std::to_string(i) + "\n\n";
  EXPECT_EQ(error_of(many), "");  // 5000 rows; blank lines do not count
  EXPECT_EQ(error_of(many + "Noch einer\n"), "Die Datei hat 5001 Zeilen – höchstens 5000 auf einmal.");
  // The number named is the full count, not the point where the limit was passed. The line with
  // only a semicolon is blank and not counted.
  EXPECT_EQ(error_of(many + "Noch einer\n\n;\nUnd noch einer\n"),
            "Die Datei hat 5002 Zeilen – höchstens 5000 auf einmal.");

  // A cell beyond the limit is refused with a message, not an error page.
  const std::string huge = "Name;Notiz\nAnna;\"" + std::string(MAX_CELL_CHARS + 1, 'x') + "\"\n";
  EXPECT_EQ(error_of(huge), "Die Datei konnte nicht gelesen werden (eine Zelle ist länger als 131072 Zeichen).");
  // A cell of exactly the permitted length still passes.
  EXPECT_EQ(error_of("Name;Notiz\nAnna;\"" + std::string(MAX_CELL_CHARS, 'x') + "\"\n"), "");
}

// The first literals are split after \xDF because the e that follows is a hex digit and would be
// read as part of the escape.
TEST(CustomerCsvReader, EncodingsDelimitersAndLineEnds) {
  // Windows-1252 with umlauts, semicolons.
  auto f = read_csv(
      "Name;Stra\xDF"
      "e\r\nM\xFCller;Hauptstra\xDF"
      "e 1\r\n");
  EXPECT_EQ(f.header, (std::vector<std::string>{"Name", "Straße"}));
  EXPECT_EQ(f.body, (std::vector<std::vector<std::string>>{{"Müller", "Hauptstraße 1"}}));
  // UTF-8 with byte-order mark, commas, header cells trimmed, body cells not.
  f = read_csv("\xEF\xBB\xBF Name ,Ort\n Anna ,Berlin\n");
  EXPECT_EQ(f.header.front(), "Name");
  EXPECT_EQ(f.body.front().front(), " Anna ");
  // Tabs.
  f = read_csv("Name\tOrt\nAnna\tKöln\n");
  EXPECT_EQ(f.body.front().back(), "Köln");
  // One column without any delimiter: one cell per record.
  f = read_csv("Name\nAnna Berta\n");
  EXPECT_EQ(f.body.front(), (std::vector<std::string>{"Anna Berta"}));
  // A quoted line break stays in its cell; short rows are padded, long ones cut.
  f = read_csv("Name;Ort;PLZ\n\"Anna\nMaria\";Ulm\nBert;Bonn;53111;extra\n");
  ASSERT_EQ(f.body.size(), 2u);
  // Each row gets as many cells as the header, here three, so later code can index a row by a
  // header column.
  EXPECT_EQ(f.body[0], (std::vector<std::string>{"Anna\nMaria", "Ulm", ""}));
  EXPECT_EQ(f.body[1], (std::vector<std::string>{"Bert", "Bonn", "53111"}));
  // Old Mac line ends (a lone CR) end records instead of failing.
  f = read_csv("Name;Ort\rAnna;Ulm\rBert;Bonn\r");
  // The CR at the end closes the last record and does not open an empty third one.
  ASSERT_EQ(f.body.size(), 2u);
  EXPECT_EQ(f.body[1][1], "Bonn");
}

// Excel's "Unicode-Text" export: UTF-16 with byte-order mark, tabs. Without
// the mark, NUL bytes mean an encoding the reader does not know.
TEST(CustomerCsvReader, Utf16WithMarkAndNulBytes) {
  const std::u16string text = u"Name\tE-Mail\r\nJörg Müller\tjoerg@example.de\r\n";
  const std::string unknown = "Die Datei konnte nicht gelesen werden (unbekannte Zeichenkodierung).";
  // The second argument of utf16 picks little-endian, the third leaves out the mark. The last case
  // gives its length of 18 because the string would otherwise end at the NUL.
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"UTF-16LE with mark", utf16(text, true), ""},
      {"UTF-16BE with mark", utf16(text, false), ""},
      {"UTF-16LE without mark", utf16(text, true, false), unknown},
      {"UTF-16BE without mark", utf16(text, false, false), unknown},
      {"NUL in UTF-8", std::string("Name;Ort\nJ\0rg;Ulm\n", 18), unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.bytes), c.error) << c.what;
    // A refused file has no content to compare.
    if (!c.error.empty()) continue;
    const ReadFile f = read_csv(c.bytes);
    EXPECT_EQ(f.header, (std::vector<std::string>{"Name", "E-Mail"})) << c.what;
    EXPECT_EQ(f.body, (std::vector<std::vector<std::string>>{{"Jörg Müller", "joerg@example.de"}})) << c.what;
  }
}

TEST(CustomerCsvReader, LimitsStopTheReading) {
  // Up to MAX_FILE_BYTES a file is read; one byte more is refused with the limit named.
  const std::string row = "Anna;" + std::string(5000, 'x') + "\n";  // 4189 rows
  std::string full = "Name;Notiz\n";
  while (full.size() + row.size() <= MAX_FILE_BYTES) full += row;
  // Line feeds fill the file up to the exact limit. They make blank lines, which are not counted,
  // so the row limit does not interfere.
  full += std::string(MAX_FILE_BYTES - full.size(), '\n');
  ASSERT_EQ(full.size(), MAX_FILE_BYTES);
  EXPECT_EQ(error_of(full), "");
  EXPECT_EQ(error_of(full + "\n"), "Die Datei ist zu groß – höchstens 20 MB auf einmal.");

  // Past the limit rows are only counted: a fault further down is never seen.
  std::string many = "Name\n";
  // The loop includes 5000 and so makes 5001 rows, one more than permitted.
  for (int i = 0; i <= 5000; ++i) many += "K" + std::to_string(i) + "\n";
  const std::string fault = "\"" + std::string(MAX_CELL_CHARS + 1, 'x') + "\"\n";
  // The oversized cell is in row 5002. It is counted, but its length is not reported, because the
  // row limit was passed before it.
  EXPECT_EQ(error_of(many + fault), "Die Datei hat 5002 Zeilen – höchstens 5000 auf einmal.");
}

TEST(CustomerCsvMapping, HeaderKeysAndGuess) {
  // Headers are compared by a reduced key: small letters and digits only, ß as ss, umlauts without
  // their dots. Spellings such as "Kunden-Nr." and "kundennr" meet in one key this way.
  EXPECT_EQ(key_for("Straße"), "strasse");
  EXPECT_EQ(key_for("E-Mail-Adresse"), "emailadresse");
  EXPECT_EQ(key_for("Telefon (geschäftlich)"), "telefongeschaftlich");
  EXPECT_EQ(key_for("PLZ / Ort"), "plzort");
  EXPECT_EQ(key_for("Address 1 - Postal Code"), "address1postalcode");
  EXPECT_EQ(key_for("Kunden-Nr."), "kundennr");

  // Next to "Vorname" and without "Nachname", a column "Name" holds the last name, so no column is
  // left for the full name. In the next header "Nachname" is present and "Name" is the full name
  // again.
  auto m = guess_mapping({"Vorname", "Name", "Straße", "PLZ", "Ort"});
  EXPECT_EQ(m["first_name"], 0u);
  EXPECT_EQ(m["last_name"], 1u);
  EXPECT_FALSE(m["name"]);
  EXPECT_EQ(m["street"], 2u);
  EXPECT_EQ(m["zip_code"], 3u);
  EXPECT_EQ(m["city"], 4u);
  m = guess_mapping({"Name", "Vorname", "Nachname"});
  EXPECT_EQ(m["name"], 0u);
  EXPECT_EQ(m["first_name"], 1u);
  EXPECT_EQ(m["last_name"], 2u);
  m = guess_mapping(
      {"Straße geschäftlich", "Straße privat", "E-Mail", "E-Mail-Adresse", "Telefon", "Telefon", "Kunden-Nr."});
  // The private street wins over the business one though it comes later. Of two address or two
  // phone columns the first is taken.
  EXPECT_EQ(m["street"], 1u);
  EXPECT_EQ(m["email"], 2u);
  EXPECT_EQ(m["phone"], 4u);
  // Every field has an entry, including those for which no column was found.
  EXPECT_EQ(m.size(), FIELDS().size());
}

TEST(CustomerCsvMapping, BuildCustomer) {
  const std::vector<std::string> header = {"Name", "Vorname", "Nachname", "Firma",  "Straße",  "Hausnummer",
                                           "PLZ",  "Ort",     "PLZ Ort",  "E-Mail", "Telefon", "Mobil"};
  // One header serves all cases, so each row must give its twelve cells in this order.
  const ColumnMapping m = guess_mapping(header);
  auto build = [&](std::vector<std::string> row) { return build_customer(row, m); };
  struct Case {
    std::vector<std::string> row;
    ImportedCustomer expected;
  };
  // Traced by field: first and last name are joined when the full name is empty, and the company
  // is used only when no name is there. The house number is added to "Hauptstraße" but not to a
  // street that already has one. "12345 Berlin" is split into postcode and city, while "D-12345
  // Berlin" is not recognised and goes into the city whole. A postcode in its own column wins over
  // the combined one, and the mobile number is used only without a phone number.
  const std::vector<Case> cases = {
      {{"", "Anna", "Muster", "", "", "", "", "", "", "", "", ""}, {"Anna Muster", "", "", "", "", ""}},
      {{"", "", "", "ACME GmbH", "", "", "", "", "", "", "", ""}, {"ACME GmbH", "", "", "", "", ""}},
      {{" Eva \n  Lang ", "", "", "", "Hauptstraße", "5a", "", "", "12345 Berlin", "Eva@Mail.DE", "", "0171 1"},
       {"Eva Lang", "Hauptstraße 5a", "12345", "Berlin", "eva@mail.de", "0171 1"}},
      {{"X", "", "", "", "Hauptstraße 5a", "5a", "", "", "1010 Wien", "", "", ""},
       {"X", "Hauptstraße 5a", "1010", "Wien", "", ""}},
      {{"X", "", "", "", "Weg 12", "1", "", "", "D-12345 Berlin", "", "", ""},
       {"X", "Weg 12", "", "D-12345 Berlin", "", ""}},
      {{"X", "", "", "", "", "7", "99999", "", "12345 Berlin", "", "030 1", "0171 1"},
       {"X", "7", "99999", "Berlin", "", "030 1"}},
      {{"", "", "", "", "", "", "", "", "", "", "", ""}, {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(build(c.row), c.expected) << c.row[0];
  // A row shorter than the mapping reads missing cells as empty.
  EXPECT_EQ(build({"Nur Name"}).name, "Nur Name");
}

class ImportDb : public AppTest {
 protected:
  // Stops before writing: the entries returned say what an import would do with each row.
  std::vector<ImportEntry> run(const std::string& csv) {
    const ReadFile f = read_csv(csv);
    return analyze(*db, f.body, guess_mapping(f.header));
  }
};

// The status matrix: each case a small file against the same stored customers.
TEST_F(ImportDb, StatusMatrix) {
  // Marked as internal by the last argument. The final case of the matrix uses its name and
  // address and must still come out as new.
  add_customer("Eigener Auftrag", "shop@example.de", "", std::nullopt, 1);
  // Stored with blanks and capitals, so the match has to level both sides and not only the file's.
  const auto anna = add_customer("Anna Alt", " ANNA@example.de ", "10115", 1);
  const auto bert = add_customer("Bert Bau", "", "20095", 2, 0, "Bahnweg 1");
  const auto cora1 = add_customer("Cora", "team@example.de", "", 3);
  // Shares its address with the customer before, which the case about a doubled address relies on.
  const auto cora2 = add_customer("Dana", "team@example.de", "", 4);
  const auto emil = add_customer("Emil", "", "80331", 5, 0, "Isarweg 2", "München", "089 1");

  struct Expect {
    std::string status;
    std::string note;
    // The id of the stored customer the row was matched with, or empty when there is none.
    std::optional<std::int64_t> existing;
    // The stored fields that are empty and would be filled from the row. Differing values are not
    // listed: Emil keeps street and city although the file has others.
    std::vector<std::string> fill;
  };
  struct Case {
    std::string what;
    std::string csv;
    std::vector<Expect> rows;
  };
  const std::string dup = "Steht weiter oben schon in der Datei";
  const std::vector<Case> cases = {
      {"new, then duplicate by address",
       "Name;E-Mail\nNeu Eins;neu@example.de\nNeu Zwei;NEU@example.de\n",
       {{NEW, "", {}, {}}, {DUPLICATE, dup, {}, {}}}},
      {"no name is skipped and does not count as seen",
       "Name;E-Mail\n;x@example.de\n;x@example.de\n",
       {{SKIP, "Kein Name", {}, {}}, {SKIP, "Kein Name", {}, {}}}},
      {"address match ignores case and blanks; fills the empty city",
       "Name;E-Mail;Ort\nAnna Alt;anna@example.de;Berlin\n",
       {{UPDATE, "", anna, {"city"}}}},
      {"same address twice in the store: the name decides, else the lower id",
       "Name;E-Mail\nDana;team@example.de\nFremd;team@example.de\n",
       {{EXISTS, "", cora2, {}}, {EXISTS, "", cora1, {}}}},
      {"name and postcode match; the new address is filled in",
       "Name;PLZ;E-Mail\nbert bau;20095;bert@example.de\n",
       {{UPDATE, "", bert, {"email"}}}},
      {"name alone only without postcode and address",
       "Name;PLZ\nBert Bau;\nBert Bau;99999\n",
       {{EXISTS, "", bert, {}}, {NEW, "", {}, {}}}},
      {"everything already there",
       "Name;Straße;PLZ;Ort;Telefon\nEmil;Anderer Weg;80331;Berlin;0\n",
       {{EXISTS, "", emil, {}}}},
      {"without address: name and postcode decide duplicates",
       "Name;PLZ\nNeu;111\nNEU;111\nNeu;222\nNeu;\n",
       {{NEW, "", {}, {}}, {DUPLICATE, dup, {}, {}}, {NEW, "", {}, {}}, {NEW, "", {}, {}}}},
      {"an address row after a new row without address is new; the reverse is a duplicate",
       "Name;PLZ;E-Mail\nNeu;111;\nNeu;111;n@example.de\nNeu;111;\n",
       {{NEW, "", {}, {}}, {NEW, "", {}, {}}, {DUPLICATE, dup, {}, {}}}},
      {"invalid address is dropped with a note",
       "Name;E-Mail\nNeu;kaputt@example\n",
       {{NEW, "E-Mail „kaputt@example“ ungültig – wird weggelassen", {}, {}}}},
      {"an address brought in by an earlier row is not filled into a second customer",
       "Name;PLZ;E-Mail\nNeu;111;bert@example.de\nBert Bau;20095;bert@example.de\n",
       {{NEW, "", {}, {}},
        {EXISTS, "E-Mail „bert@example.de“ steht weiter oben schon in der Datei – wird weggelassen", bert, {}}}},
      {"two stored customers matched by name cannot both receive one address",
       "Name;PLZ;E-Mail\nBert Bau;20095;x@example.de\nEmil;80331;x@example.de\n",
       {{UPDATE, "", bert, {"email"}},
        {EXISTS, "E-Mail „x@example.de“ steht weiter oben schon in der Datei – wird weggelassen", emil, {}}}},
      {"the internal customer is never matched", "Name;E-Mail\nEigener Auftrag;shop@example.de\n", {{NEW, "", {}, {}}}},
  };
  // The cases share the stored customers without a reset between them, which works only as long as
  // run() leaves the table unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entries = run(c.csv);
    ASSERT_EQ(entries.size(), c.rows.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].line, static_cast<int>(i) + 2);
      EXPECT_EQ(entries[i].status, c.rows[i].status) << "row " << i;
      EXPECT_EQ(entries[i].note, c.rows[i].note) << "row " << i;
      EXPECT_EQ(entries[i].fill, c.rows[i].fill) << "row " << i;
      if (c.rows[i].existing) {
        // Has to stop the test here, because the next line reads through the optional.
        ASSERT_TRUE(entries[i].existing) << "row " << i;
        EXPECT_EQ((*entries[i].existing)["id"].as_int(), *c.rows[i].existing) << "row " << i;
      } else {
        EXPECT_FALSE(entries[i].existing) << "row " << i;
      }
    }
  }
}

TEST_F(ImportDb, RunInsertsNumbersAndFillsWithoutDoublingAddresses) {
  const auto bert = add_customer("Bert Bau", "", "20095", 1);
  app::db::set_setting(*db, "next_customer_number", "41");
  db->commit();
  // Traced: A, B and C are new, Bert Bau gets only the phone number because A has already claimed
  // the address, the second C is a duplicate and the last row has no name.
  const auto entries =
      run("Name;PLZ;E-Mail;Telefon\nA;1;a@example.de;\nB;2;;\nBert Bau;20095;a@example.de;040 1\nC;3;;\nC;3;;\n;9;;\n");
  const auto counts = summary(entries);
  // Lists all five statuses in a fixed order, also those with a count of 0.
  EXPECT_EQ(counts,
            (std::vector<std::pair<std::string, int>>{{NEW, 3}, {UPDATE, 1}, {EXISTS, 0}, {DUPLICATE, 1}, {SKIP, 1}}));
  // The numbers come from the function passed in, one per inserted row. The three new customers
  // take 41 to 43 and leave 44 as the next; updated, duplicate and skipped rows use up none.
  const ImportResult result = import_rows(*db, entries, app::customers::next_customer_number);
  db->commit();
  EXPECT_EQ(result.added, 3);
  EXPECT_EQ(result.updated, 1);
  EXPECT_EQ(result.numbers, (std::vector<std::int64_t>{41, 42, 43}));
  EXPECT_EQ(app::db::get_setting(*db, "next_customer_number"), "44");
  const auto row = db->query_one("SELECT email, phone FROM customers WHERE id = ?", {bert});
  EXPECT_EQ((*row)["email"].as_text(), "");  // the address stays with customer A
  EXPECT_EQ((*row)["phone"].as_text(), "040 1");
  // Counted over the whole table: the address may be stored once only.
  EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM customers WHERE LOWER(email) = 'a@example.de'").as_int(), 1);

  // A file in which every row is skipped is no error for the import; it adds nothing.
  const auto nothing = run("Name;PLZ\n;5\n");
  EXPECT_EQ(import_rows(*db, nothing, app::customers::next_customer_number).added, 0);
}

TEST_F(ImportDb, ExportBytes) {
  // Without customers the export is the mark and the header line.
  EXPECT_EQ(export_csv(*db), "\xEF\xBB\xBFKundennummer;Name;Straße;PLZ;Ort;E-Mail;Telefon\r\n");
  // The internal customer must not appear in the export compared below.
  add_customer("Eigener Auftrag", "", "", std::nullopt, 1);
  add_customer("=HYPERLINK(1)", "", "", 7, 0, "Weg 1; Hof", "");
  add_customer("Alt", "", "", std::nullopt, 0, "", "", "+49 171 (0) 1");
  db->execute(
      "INSERT INTO customers (name, customer_number, city, phone) VALUES ('Neu', 12345, 'Sag \"Hallo\"', '-x')");
  db->commit();
  // Rows follow the customer number, with the customer without one first as K-0000. Numbers are
  // padded to four digits and longer ones kept. Cells with a semicolon or a quote are quoted. An
  // apostrophe goes before =HYPERLINK and -x, but not before a phone number that starts with +.
  EXPECT_EQ(export_csv(*db),
            "\xEF\xBB\xBFKundennummer;Name;Straße;PLZ;Ort;E-Mail;Telefon\r\n"
            "K-0000;Alt;;;;;+49 171 (0) 1\r\n"
            "K-0007;'=HYPERLINK(1);\"Weg 1; Hof\";;;;\r\n"
            "K-12345;Neu;;;\"Sag \"\"Hallo\"\"\";;'-x\r\n");
}

// Real shop exports (product lists, not customer lists) must read without an
// error; none of their columns names a customer, so every row is skipped.
TEST_F(ImportDb, RealShopExportsReadAndSkip) {
  const auto folder = test_common::fixtures_dir() / "shop-csv";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".csv") continue;
    SCOPED_TRACE(entry.path().filename().string());
    // Opened as binary so that byte-order mark and line ends reach the reader unchanged.
    std::ifstream in(entry.path(), std::ios::binary);
    // The parentheses around the first iterator are needed, as without them the line would declare
    // a function.
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ReadFile f = read_csv(raw);
    EXPECT_GT(f.header.size(), 3u);
    // Holds for all files because the reader pads or cuts each row to the width of the header.
    for (const auto& row : f.body) EXPECT_EQ(row.size(), f.header.size());
    const auto entries = analyze(*db, f.body, guess_mapping(f.header));
    ASSERT_EQ(entries.size(), f.body.size());
    for (const auto& e : entries) EXPECT_EQ(e.status, SKIP);
    ++files;
  }
  // Without this check a folder with no CSV file in it would let the test pass unnoticed.
  EXPECT_GT(files, 0);
}

}  // namespace
