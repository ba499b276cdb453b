// The expense pages and their receipts through the test client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/accounting/expenses.h"
#include "fixture.h"

namespace {

namespace fs = std::filesystem;
using accounting_test::AppTest;

// The first bytes of each kind, which the receipt's content must begin with.
const std::string JPEG = "\xff\xd8\xff\xe0JFIF";
// Neither constant is a decodable image.
const std::string PNG = "\x89PNG\r\n\x1a\nIHDR";
// The sentence that closes a receipt refusal; tests append it to the part that names the file.
const std::string TAKES = "Belege können JPG-, PNG- oder PDF-Dateien sein.";

// Adds a view of the receipt folder and a ready-made form. A receipt lives in two places that must
// agree: the file is named after the expense id with a lower-case extension, such as 1.jpg, while
// receipt_path holds the name derived from the upload. The tests therefore check both after a
// change.
class ExpensePages : public AppTest {
 protected:
  fs::path folder() { return data_dir / "ausgaben"; }
  std::vector<std::string> files_in_folder() {
    std::vector<std::string> names;
    // directory_iterator throws on a folder that does not exist, so a missing folder counts as an
    // empty one.
    if (!fs::is_directory(folder())) return names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The defaults make a form that is accepted, so a test spells out just the fields it is about.
  // The amount is text in German notation, as a user types it.
  web::MultiDict fields(const std::string& date, const std::string& category = "Material",
                        const std::string& description = "Filament rot", const std::string& amount = "12,50") {
    return {{"date", date}, {"category", category}, {"description", description}, {"amount", amount}};
  }
};

TEST_F(ExpensePages, FormRefusalsAndAmounts) {
  // The setting holds one category per line. Stripe-Gebühren is among them, yet a case below posts
  // it and is refused: being configured is not enough for that category on a new expense.
  app::db::set_setting(*db, "expense_categories", "Stripe-Gebühren\nMaterial\nStrom");
  db->commit();
  const std::string d = year + "-01-15";
  struct Case {
    web::MultiDict form;
    std::vector<std::string> messages;  // empty: stored
    double stored = 0;
  };
  // Stored cases need descriptions of their own (a, b, c, e), because the check finds the row by
  // description. Near neighbours mark the limits: 12,34 is kept but 12,345 has one decimal too
  // many, and 12.50 passes with a point as decimal sign while 1.234 is taken for a thousands
  // point. The last case breaks all four fields and expects four messages.
  const std::vector<Case> cases = {
      {fields(d, "Material", "a", "12,50"), {}, 12.5},
      {fields(d, "Material", "b", "12.50"), {}, 12.5},
      {fields(d, "Material", "c", " 7 "), {}, 7.0},
      {fields(d, "Material", "e", "12,34"), {}, 12.34},
      // Money is kept in whole cents; text with thousands points is told
      // how to write it.
      {fields(d, "Material", "x", "12,345"), {"Bitte höchstens zwei Nachkommastellen angeben."}},
      {fields(d, "Material", "x", "1.234"), {"Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56."}},
      {fields(d, "Material", "x", "1e-320"), {"Bitte höchstens zwei Nachkommastellen angeben."}},
      {fields(d, "Material", "x", "1e300"), {"Bitte einen Betrag bis höchstens 10.000.000,00 € angeben."}},
      {fields(d, "Material", "x", "1.234,56"), {"Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56."}},
      {fields(d, "Material", "x", "zwölf"), {"Bitte einen gültigen Betrag angeben."}},
      {fields(d, "Material", "x", "0"), {"Bitte einen gültigen Betrag angeben."}},
      {fields(d, "Material", "x", "-3"), {"Bitte einen gültigen Betrag angeben."}},
      {fields(d, "Material", "x", "inf"), {"Bitte einen gültigen Betrag angeben."}},
      {fields(d, "Material", "x", ""), {"Bitte einen gültigen Betrag angeben."}},
      {fields(d, "Material", "   ", "5"), {"Beschreibung ist ein Pflichtfeld."}},
      {fields(d, "Material ", "x", "5"), {"Bitte eine gültige Kategorie wählen."}},
      {fields(d, "Stripe-Gebühren", "x", "5"), {"Bitte eine gültige Kategorie wählen."}},
      {fields(year + "-02-30", "Material", "x", "5"), {"Bitte ein Datum angeben."}},
      {fields("15.01." + year, "Material", "x", "5"), {"Bitte ein Datum angeben."}},
      {fields("", "", "", ""),
       {"Bitte ein Datum angeben.", "Bitte eine gültige Kategorie wählen.", "Beschreibung ist ein Pflichtfeld.",
        "Bitte einen gültigen Betrag angeben."}},
  };
  for (const Case& c : cases) {
    // Earlier accepted cases leave their rows behind, so a refusal is judged against the count
    // just before the post and not against zero.
    const auto before = count("expenses");
    const auto r = post("/ausgaben/neu", c.form);
    const std::string description = c.form.get("description", "");
    if (c.messages.empty()) {
      EXPECT_EQ(r.status, 302) << description;
      // The comparison is exact: the text 12,34 must arrive as the very double that the literal
      // 12.34 gives.
      EXPECT_EQ(db->scalar("SELECT amount FROM expenses WHERE description = ?", {description}).as_double(), c.stored);
      continue;
    }
    // A refused form is answered with the form page itself, hence 200 where a stored one redirects
    // with 302.
    EXPECT_EQ(r.status, 200) << description;
    EXPECT_EQ(count("expenses"), before) << description;
    // The messages must appear in the listed order, because each search begins where the last hit
    // was. A message that is missing leaves the position alone, so the ones after it are still
    // checked.
    std::size_t at = 0;
    for (const std::string& message : c.messages) {
      const auto found = r.data().find(message, at);
      EXPECT_NE(found, std::string::npos) << message;
      at = found == std::string::npos ? at : found;
    }
    // The amount comes back as typed, for example 1.234,56, and not as a parsed number.
    EXPECT_TRUE(has(r, "value=\"" + c.form.get("amount", "") + "\"")) << description;
  }
}

// The list's sums add the amounts as the rows show them: amounts stored
// with half cents (written before amounts were kept to the cent) show as
// 0,01 each, and three of them sum to 0,03, not to the 0,02 their stored sum
// 0,015 rounds to.
TEST_F(ExpensePages, SumsAreTheSumsOfTheShownAmounts) {
  // The dates run from 02-01 to 02-03, so the loop gives three separate rows of half a cent.
  for (int i = 0; i < 3; ++i) add_expense(year + "-02-0" + std::to_string(i + 1), "Material", "Rest", 0.005);
  add_expense(year + "-03-01", "Material", "Spule", 2.675);
  const std::string page = client->get("/ausgaben/?year=" + year).data();
  // The row of 2,675 € (held slightly below in binary) shows the 2,68 € it counts.
  EXPECT_NE(page.find("<td class=\"num\">2,68 €</td>"), std::string::npos) << page;
  // 2,67 is what rounding the binary value as it stands would show.
  EXPECT_EQ(page.find("2,67 €"), std::string::npos) << page;
  // 3 × 0,01 + 2,68 = 2,71, whereas the stored values add up to 2,69.
  EXPECT_NE(page.find("4 Ausgaben · 2,71 €"), std::string::npos) << page;
  // The two amounts are the sum of the listed rows and the sum of the year. They agree here
  // because the request sets no category filter.
  EXPECT_NE(page.find("<td>Material</td><td class=\"num\">2,71 €</td><td class=\"num\">2,71 €</td>"), std::string::npos)
      << page;
}

// Follows one expense through a JPG receipt, a refused text file, a PDF, a PNG and the removal.
// Each step starts from the state the last one left, and the queries need no WHERE because the
// table holds this single row.
TEST_F(ExpensePages, CreateWithReceiptReplaceAndRemove) {
  auto r = post("/ausgaben/neu", fields(year + "-01-15"), {{"receipt", "Quittung Tankstelle.JPG", JPEG, "image/jpeg"}});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/ausgaben/");
  const std::int64_t id = db->scalar("SELECT id FROM expenses").as_int();
  const std::string sid = std::to_string(id);
  // The space of the uploaded name becomes an underscore and its .JPG keeps its case, while the
  // file on disk gets the lower-case .jpg.
  EXPECT_EQ(db->scalar("SELECT receipt_path FROM expenses").as_text(), "Quittung_Tankstelle.JPG");
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{sid + ".jpg"});
  EXPECT_TRUE(has(client->get("/ausgaben/"), "Ausgabe wurde erfasst."));

  r = client->get("/ausgaben/" + sid + "/beleg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type(), "image/jpeg");
  // rfind with position 0 can match just at the start, so the result is 0 exactly when the header
  // begins with inline.
  EXPECT_EQ(r.headers.get("Content-Disposition", "").rfind("inline", 0), 0u);

  // A type outside the accepted ones refuses the edit and keeps the receipt.
  r = post("/ausgaben/" + sid + "/bearbeiten", fields(year + "-01-15", "Material", "Filament blau"),
           {{"receipt", "notiz.txt", "x"}});
  // No redirect: the form is shown again with the new description, while the row and the file stay
  // as they were.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "„notiz.txt“ wird nicht als Beleg genommen. " + TAKES));
  EXPECT_TRUE(has(r, "value=\"Filament blau\""));
  EXPECT_EQ(db->scalar("SELECT description FROM expenses").as_text(), "Filament rot");
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{sid + ".jpg"});
  EXPECT_EQ(db->scalar("SELECT receipt_path FROM expenses").as_text(), "Quittung_Tankstelle.JPG");

  // The value of back contains a ? and an = of its own. It comes through whole, since a query
  // parameter ends at the next & and there is none.
  r = post("/ausgaben/" + sid + "/bearbeiten?back=/ausgaben/?year=" + year, fields(year + "-01-15"),
           {{"receipt", "scan.pdf", "%PDF-1.4", "application/pdf"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/ausgaben/?year=" + year);
  // The list must match exactly, so this also proves that the .jpg was removed when the extension
  // changed.
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{sid + ".pdf"});
  EXPECT_EQ(db->scalar("SELECT receipt_path FROM expenses").as_text(), "scan.pdf");
  r = client->get("/ausgaben/" + sid + "/beleg");
  EXPECT_EQ(r.content_type(), "application/pdf");
  EXPECT_EQ(r.headers.get("Content-Security-Policy", ""), "sandbox; frame-ancestors 'none'");

  // A name that keeps nothing before its extension is stored so that readers find it.
  r = post("/ausgaben/" + sid + "/bearbeiten", fields(year + "-01-15"), {{"receipt", "€.PNG", PNG}});
  // The euro sign does not survive the clean-up of the name, so Beleg takes its place, and the
  // extension is written in lower case here, unlike the .JPG above.
  EXPECT_EQ(db->scalar("SELECT receipt_path FROM expenses").as_text(), "Beleg.png");
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{sid + ".png"});
  EXPECT_EQ(client->get("/ausgaben/" + sid + "/beleg").content_type(), "image/png");

  // The second round finds no receipt and must give the same 204: removing is repeatable.
  for (int i = 0; i < 2; ++i) {
    r = post("/ausgaben/" + sid + "/beleg-loeschen");
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(files_in_folder().empty());
    EXPECT_TRUE(db->scalar("SELECT receipt_path FROM expenses").is_null());
  }
  // An unknown expense is a 404, in contrast to a known one without a receipt, which gave 204 just
  // above.
  EXPECT_EQ(post("/ausgaben/999999/beleg-loeschen").status, 404);
  EXPECT_EQ(client->get("/ausgaben/" + sid + "/beleg").status, 404);
  EXPECT_EQ(client->get("/ausgaben/999999/beleg").status, 404);
}

// A receipt the program does not take refuses the whole form: no expense,
// no file, the fields as typed and a message that names the file.
TEST_F(ExpensePages, ReceiptOfAnotherKindIsRefusedWithTheFormKept) {
  struct Case {
    const char* what;
    web::TestFile receipt;
    std::string message;  // empty: taken
  };
  // The first two cases fail on the extension, the next four on content that does not fit it. Of
  // C:\Belege\scan the message names just the last part, so backslashes count as separators too.
  // White space ahead of %PDF is tolerated, and the case of the extension does not matter.
  const std::vector<Case> cases = {
      {"a text file", {"receipt", "notiz.txt", "Tankstelle 12,50"}, "„notiz.txt“ wird nicht als Beleg genommen. "},
      {"no extension", {"receipt", "C:\\Belege\\scan", "%PDF-1.4"}, "„scan“ wird nicht als Beleg genommen. "},
      {"a JPEG named .pdf", {"receipt", "scan.pdf", JPEG}, "„scan.pdf“ ist dem Inhalt nach keine PDF-Datei. "},
      {"HTML named .png", {"receipt", "bild.PNG", "<html>"}, "„bild.PNG“ ist dem Inhalt nach keine PNG-Datei. "},
      {"a PNG named .jpeg", {"receipt", "foto.jpeg", PNG}, "„foto.jpeg“ ist dem Inhalt nach keine JPG-Datei. "},
      {"an empty PDF", {"receipt", "leer.pdf", ""}, "„leer.pdf“ ist dem Inhalt nach keine PDF-Datei. "},
      {"a PDF after white space", {"receipt", "scan.pdf", "\r\n%PDF-1.4"}, ""},
      {"a JPEG named .jpg", {"receipt", "foto.JPG", JPEG}, ""},
  };
  for (const Case& c : cases) {
    // The label serves three ends: trace, posted description and the text looked for in the form.
    // Keep it free of characters that HTML writes differently, or the search for value="..."
    // misses.
    SCOPED_TRACE(c.what);
    const auto before = count("expenses");
    const auto r = post("/ausgaben/neu", fields(year + "-01-15", "Material", c.what, "12,50"), {c.receipt});
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(count("expenses"), before + 1);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, c.message + TAKES)) << r.data();
    EXPECT_TRUE(has(r, "value=\"" + std::string(c.what) + "\""));
    EXPECT_TRUE(has(r, "value=\"12,50\""));
    EXPECT_TRUE(has(r, "value=\"" + year + "-01-15\""));
    EXPECT_EQ(count("expenses"), before);
  }
  // Two of the eight cases are taken, and a refused upload must not leave a file behind.
  EXPECT_EQ(files_in_folder().size(), 2u) << "only the taken receipts";
  // A form fault and the receipt's are told together, the receipt's last.
  const auto r = post("/ausgaben/neu", fields(year + "-01-15", "Material", "x", "0"), {{"receipt", "a.txt", "x"}});
  const auto amount = r.data().find("Bitte einen gültigen Betrag angeben.");
  const auto receipt = r.data().find("„a.txt“ wird nicht als Beleg genommen.");
  // Both must be asserted first: npos is the largest value, so a missing receipt message would
  // otherwise pass the comparison below.
  ASSERT_NE(amount, std::string::npos);
  ASSERT_NE(receipt, std::string::npos);
  EXPECT_LT(amount, receipt);
}

// The upload has another extension than the stored receipt, so a wrong order of steps would show:
// neither may 2.pdf-style new files stay behind nor the old .jpg disappear when the row cannot be
// written.
TEST_F(ExpensePages, FailedCommitKeepsTheOldReceipt) {
  const std::int64_t id = add_expense(year + "-03-01", "Material", "Spule", 20, "alt.jpg");
  const std::string sid = std::to_string(id);
  fs::create_directories(folder());
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // request.
  std::ofstream(folder() / (sid + ".jpg")) << "ALT";
  // The row cannot be written: a trigger refuses every update.
  db->execute("CREATE TRIGGER refuse BEFORE UPDATE ON expenses BEGIN SELECT RAISE(ABORT, 'nein'); END");
  // The trigger is part of the database and, once committed, also applies to the connection the
  // request uses.
  db->commit();
  const auto r =
      post("/ausgaben/" + sid + "/bearbeiten", fields(year + "-03-01"), {{"receipt", "neu.pdf", "%PDF-1.7"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(files_in_folder(), std::vector<std::string>{sid + ".jpg"});
  EXPECT_EQ(db->scalar("SELECT receipt_path FROM expenses").as_text(), "alt.jpg");
}

TEST_F(ExpensePages, ReceiptFilePatternSparesOtherExpenses) {
  fs::create_directories(folder());
  for (const char* name : {"1.pdf", "1.jpeg", "12.pdf", "1a.pdf", "11.jpg"}) std::ofstream(folder() / name) << "x";
  // Called directly with id 1: 1.pdf and 1.jpeg go. 12.pdf and 11.jpg merely begin with the same
  // digit and belong to other ids, and in 1a.pdf the id is not followed by the dot.
  app::accounting::delete_receipt_files(folder(), 1);
  // The outer parentheses are needed: without them the macro would split its arguments at the
  // commas between the braces.
  EXPECT_EQ(files_in_folder(), (std::vector<std::string>{"11.jpg", "12.pdf", "1a.pdf"}));
}

TEST_F(ExpensePages, EditRefusalKeepsTheRowAndShowsWhatWasPosted) {
  const std::int64_t id = add_expense(year + "-03-01", "Material", "Spule", 20, "alt.jpg");
  const std::string sid = std::to_string(id);
  // The amount is the single fault, but date and description are changed as well, which lets the
  // checks below prove that no part of a refused edit is stored.
  const auto r = post("/ausgaben/" + sid + "/bearbeiten", fields(year + "-03-02", "Material", " Spule neu ", "0"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Bitte einen gültigen Betrag angeben."));
  // The posted fields, trimmed, beside the stored receipt of the row.
  EXPECT_TRUE(has(r, "value=\"" + year + "-03-02\""));
  EXPECT_TRUE(has(r, "value=\"Spule neu\""));
  EXPECT_TRUE(has(r, "value=\"0\""));
  // The link follows from receipt_path alone; no file was put in the folder in this test.
  EXPECT_TRUE(has(r, "Gespeichert: <a href=\"/ausgaben/" + sid + "/beleg\""));
  const auto row = db->query_one("SELECT date, description, amount FROM expenses WHERE id = ?", {id});
  EXPECT_EQ((*row)["date"].as_text(), year + "-03-01");
  EXPECT_EQ((*row)["description"].as_text(), "Spule");
  EXPECT_EQ((*row)["amount"].as_double(), 20.0);
}

// The rows are written straight to the table, past the checks of the upload form, so the receipt
// page has to judge the stored name itself.
TEST_F(ExpensePages, OnlyReceiptsOfAPlainExtensionAreServed) {
  fs::create_directories(folder());
  struct Case {
    std::string stored;  // receipt_path
    std::string file;    // the file beside it, after "<id>"
    int status;
  } cases[] = {
      {"alt.JPG", ".jpg", 200},
      {"ohne", "", 404},
      {"beleg.p-f", ".p-f", 404},
      {"beleg.abcdefghijk", ".abcdefghijk", 404},
  };
  for (const Case& c : cases) {
    const std::int64_t id = add_expense(year + "-03-01", "Material", "Spule", 20, c.stored);
    const std::string sid = std::to_string(id);
    // The matching file exists in each case, so a 404 comes from the extension and not from a
    // missing file.
    std::ofstream(folder() / (sid + c.file)) << "x";
    EXPECT_EQ(client->get("/ausgaben/" + sid + "/beleg").status, c.status) << c.stored;
  }
}

TEST_F(ExpensePages, ListFiltersSumsAndFeeExpenses) {
  // Booking a fee adds its category to the configured ones.
  app::db::set_setting(*db, "expense_categories", "Material\nStrom\nStripe-Gebühren");
  db->commit();
  add_expense(year + "-01-10", "Material", "Spule", 20);
  add_expense(year + "-02-10", "Strom", "Abschlag", 30);
  // An expense of another year: the year filter must hide it, and the unfiltered list must bring
  // it back.
  add_expense("2020-05-01", "Material", "Alt", 5);
  const std::int64_t removed = add_expense(year + "-03-01", "Weg", "Entfernte Kategorie", 7);
  // Written by hand because add_expense sets no expense_type. The date carries a time of day, of
  // which the edit form below shows just the date part.
  db->execute(
      "INSERT INTO expenses (date, category, description, amount, payment_id, expense_type) "
      "VALUES (?, 'Stripe-Gebühren', 'Stripe-Gebühr zu PAY-1', 1.5, NULL, 'stripe_fee')",
      {year + "-03-14 10:22:01"});
  db->commit();
  // Has to be read before another insert on this connection replaces it.
  const std::int64_t fee = db->last_insert_rowid();

  auto r = client->get("/ausgaben/?year=" + year + "&category=Material");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Spule"));
  EXPECT_FALSE(has(r, "Abschlag"));
  // The bracket ties the match to the end of a cell; Alt alone could be found inside other text.
  EXPECT_FALSE(has(r, "Alt<"));
  // Per category: the sum of the listed rows, then the sum of the whole year.
  EXPECT_TRUE(has(r, "<td>Material</td><td class=\"num\">20,00 €</td><td class=\"num\">20,00 €</td>"));
  EXPECT_TRUE(has(r, "<td>Strom</td><td class=\"num\">0,00 €</td><td class=\"num\">30,00 €</td>"));
  // A category no longer configured comes after the configured ones.
  EXPECT_LT(r.data().find("<td>Stripe-Gebühren</td>"),
            r.data().find("<td>Weg</td><td class=\"num\">0,00 €</td><td class=\"num\">7,00 €</td>"));
  // A year that is no number and an unknown category do not narrow the list: rows of both years
  // and of a category that is not configured appear.
  r = client->get("/ausgaben/?year=abc&category=Unbekannt");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Alt") && has(r, "Abschlag") && has(r, "Entfernte Kategorie"));

  // The fee expense: its category is offered and kept, the link stays, the date part is edited.
  r = client->get("/ausgaben/" + std::to_string(fee) + "/bearbeiten");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "value=\"" + year + "-03-14\""));
  EXPECT_TRUE(has(r, ">Stripe-Gebühren</option>"));
  r = post("/ausgaben/" + std::to_string(fee) + "/bearbeiten",
           fields(year + "-03-14", "Stripe-Gebühren", "Stripe-Gebühr zu PAY-1", "1,60"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(db->scalar("SELECT expense_type FROM expenses WHERE id = ?", {fee}).as_text(), "stripe_fee");
  // A new expense is not offered the fee category, although it is configured and the fee expense's
  // own form shows it.
  EXPECT_EQ(client->get("/ausgaben/neu").data().find(">Stripe-Gebühren</option>"), std::string::npos);

  // A category since removed from the list stays selected on its expense and
  // is kept by the save; a new expense is not offered it.
  r = client->get("/ausgaben/" + std::to_string(removed) + "/bearbeiten");
  EXPECT_TRUE(has(r, "<option value=\"Weg\" selected>Weg</option>"));
  r = post("/ausgaben/" + std::to_string(removed) + "/bearbeiten",
           fields(year + "-03-01", "Weg", "Entfernte Kategorie", "7"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(db->scalar("SELECT category FROM expenses WHERE id = ?", {removed}).as_text(), "Weg");
  EXPECT_EQ(client->get("/ausgaben/neu").data().find(">Weg</option>"), std::string::npos);

  // For an id that does not exist, both the edit page and the deletion lead to the expense list,
  // whether back names another page of the program or, as //evil.example/ does, another host.
  r = client->get("/ausgaben/999999/bearbeiten?back=/euer/");
  EXPECT_EQ(r.location(), "/ausgaben/");
  r = post("/ausgaben/999999/loeschen?back=//evil.example/");
  EXPECT_EQ(r.location(), "/ausgaben/");
  r = post("/ausgaben/" + std::to_string(fee) + "/loeschen");
  // Five rows were added and one was deleted; the attempt on id 999999 took nothing away.
  EXPECT_EQ(count("expenses"), 4);
  EXPECT_TRUE(has(client->get("/ausgaben/"), "Ausgabe wurde gelöscht."));
}

}  // namespace
