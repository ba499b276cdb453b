// The analysis against the stored catalogue, the writing of ticked entries
// and the CSV export, on the database of a test application.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/article_import/analysis.h"
#include "app/article_import/export.h"
#include "app/articles/numbers.h"
#include "app/db/connection.h"
#include "common/test_app.h"

namespace {

namespace ai = app::article_import;
using Header = std::vector<std::string>;

// Fixture with a test application per test and an open connection to its database, plus helpers
// that store an article, analyse rows and reduce the result to its status words.
class ArticleImportDb : public test_common::TestApp {
 protected:
  ArticleImportDb() : TestApp("artimport") {}
  std::unique_ptr<sql::Connection> db;
  // The base set-up runs before config.DATABASE is read. TearDown goes the other way round: the
  // connection is closed before the base class tears down the application it belongs to.
  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
  }
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }
  // Stores an article with plain SQL, so a test controls exactly which columns are filled;
  // arguments left out stay empty. Returns the row id, which is something other than the article
  // number.
  std::int64_t add(const std::string& name, sql::Value sku = {}, sql::Value number = {}, sql::Value price = {},
                   sql::Value shop_source = {}, sql::Value shop_ref = {}, sql::Value description = {}) {
    db->execute(
        "INSERT INTO articles (name, sku, article_number, price, shop_source, shop_ref, description) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {name, sku, number, price, shop_source, shop_ref, description});
    db->commit();
    return db->last_insert_rowid();
  }
  // The mapping is guessed from the header, so the headings in these tests must be ones that
  // guess_mapping recognises. A test that needs a mapping of its own calls ai::analyze directly.
  std::vector<ai::ImportEntry> analyze(const Header& h, const std::vector<ai::Row>& body,
                                       const std::string& fmt = "csv") {
    return ai::analyze(*db, h, body, ai::guess_mapping(h), fmt);
  }
  static std::vector<std::string> statuses(const std::vector<ai::ImportEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.status);
    return out;
  }
};

TEST_F(ArticleImportDb, DuplicatesInsideTheFile) {
  const Header h = {"Name", "SKU", "Gift Card"};
  struct Case {
    std::vector<ai::Row> body;
    std::vector<std::string> statuses;
  };
  // In order: a name repeats regardless of case, even with another SKU; a cell "A1, B2" holds two
  // SKUs, so "b2" repeats one; a duplicate row does not reserve its SKU, so "Becher" with S2 is
  // new; neither does a skipped gift card; names and SKUs are compared separately, so the SKU A1
  // does not clash with the article named A1.
  const std::vector<Case> cases = {
      {{{"Vase", "S1", ""}, {"VASE", "S9", ""}}, {"neu", "doppelt"}},
      {{{"Eins", "A1, B2", ""}, {"Zwei", "b2", ""}}, {"neu", "doppelt"}},
      {{{"Vase", "S1", ""}, {"Vase", "S2", ""}, {"Becher", "S2", ""}}, {"neu", "doppelt", "neu"}},
      {{{"Karte", "G1", "true"}, {"Becher", "G1", ""}}, {"ueberspringen", "neu"}},
      {{{"", "G1", "true"}, {"Karte", "", "yes"}, {"A1", "x", ""}, {"B", "A1", ""}},
       {"ueberspringen", "ueberspringen", "neu", "neu"}},
  };
  for (const Case& c : cases) {
    const auto entries = analyze(h, c.body);
    EXPECT_EQ(statuses(entries), c.statuses) << c.body[0][0];
  }
  // The first row is both nameless and a gift card. It gets just the one note about the name, so
  // that check comes first.
  const auto entries = analyze(h, {{"", "G1", "true"}, {"Karte", "", "yes"}, {"Vase", "", ""}, {"vase", "", ""}});
  EXPECT_EQ(entries[0].notes, std::vector<std::string>{"Kein Name"});
  EXPECT_EQ(entries[1].notes, std::vector<std::string>{"Geschenkgutschein – kein Artikel"});
  EXPECT_EQ(entries[3].notes, std::vector<std::string>{"Steht weiter oben schon in der Datei"});
  EXPECT_EQ(entries[3].line, 5);
  // The summary has a fixed order and keeps statuses with a count of zero, so callers may rely on
  // the position, as the last test does with index 0.
  const auto counts = ai::summary(entries);
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, int>>{
                        {"neu", 1}, {"ergaenzen", 0}, {"vorhanden", 0}, {"doppelt", 1}, {"ueberspringen", 2}}));
  EXPECT_EQ(ai::summary({}).size(), 5u);
}

TEST_F(ArticleImportDb, MatchingOrderAndFillList) {
  // The trailing space matters: "vase" must still find this article. The next one shares both its
  // name and the SKU X1, so the cases below also show that the article stored first wins.
  const auto a3 = add("Vase ", "x1", {}, 0.0);
  add("Vase", "X1; y", {}, {});
  const auto a5 = add("Becher", "B-5", {}, 5.0, {}, {}, "Text");
  const auto a9 = add("Teller", {}, 9, {});
  const auto a10 = add("ÄRMEL", "ABC-1; abc-2", {}, 1.0, {}, {}, "T");
  const auto a11 = add("Lampe", "L1", {}, 3.0, "shopify", "lampe", "T");
  // Has a reference but no shop source. The handle "schale" therefore must not match it, and that
  // row counts as new.
  const auto a12 = add("Schale", "SC", {}, 3.0, {}, "schale", "T");
  const Header h = {"Title", "SKU", "Art.-Nr.", "Price", "Rechnungstext", "Handle"};
  struct Case {
    ai::Row row;
    std::string fmt;
    std::string status;
    std::optional<std::int64_t> id;
    std::vector<std::string> fill;
  };
  // The article number beats the SKU: ART-0009 finds Teller although B-5 belongs to Becher.
  // ART-0000 finds nothing, and the search goes on to the SKU. The fill list names just the fields
  // that are empty in the catalogue and present in the row. The Handle column counts as a
  // reference for "shopify" but not for "etsy", so the same Becher row has something to fill in
  // one case and nothing in the other.
  const std::vector<Case> cases = {
      {{"Neu", "X1", "", "", "", ""}, "csv", "vorhanden", a3, {}},
      {{"vase", "", "", "19,9", "", ""}, "csv", "vorhanden", a3, {}},  // a stored 0 counts as a price
      {{"Neu", "B-5", "ART-0009", "19,9", "Text", ""}, "csv", "ergaenzen", a9, {"sku", "price", "description"}},
      {{"Neu", "B-5", "ART-0000", "", "", ""}, "csv", "vorhanden", a5, {}},
      {{"Neu", "ABC-2", "", "", "", ""}, "csv", "vorhanden", a10, {}},
      {{"ärmel", "", "", "", "", ""}, "csv", "vorhanden", a10, {}},
      {{"Neu", "", "", "", "", "lampe"}, "shopify", "vorhanden", a11, {}},
      {{"Neu", "", "", "", "", "schale"}, "shopify", "neu", std::nullopt, {}},
      {{"Becher", "", "", "", "", "becher"}, "shopify", "ergaenzen", a5, {"shop_ref"}},
      {{"Becher", "", "", "", "", "becher"}, "etsy", "vorhanden", a5, {}},
      {{"Teller", "", "", "7", "", ""}, "csv", "ergaenzen", a9, {"price"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row[0] + " " + c.row[1] + " " + c.fmt);
    const auto entries = analyze(h, {c.row}, c.fmt);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, c.status);
    // An entry without a match has no existing row. Turning that into nullopt lets one comparison
    // cover both outcomes.
    EXPECT_EQ(entries[0].existing ? std::optional<std::int64_t>((*entries[0].existing)["id"].as_int()) : std::nullopt,
              c.id);
    EXPECT_EQ(entries[0].fill, c.fill);
  }
  (void)a12;
}

TEST_F(ArticleImportDb, WritingNumbersKindsAndFillIns) {
  // 41 is the highest number stored, so the new articles below are expected to get 42, 43 and 44.
  add("Alt", {}, 41, {});
  const auto stored = add("Teller", {}, 40, {});
  const Header h = {"Name",      "SKU",    "Art.-Nr.", "Preis", "Art",
                    "Druckzeit", "Arbeit", "Aktiv",    "Bild1", "Rechnungstext"};
  // The trailing numbers are the entry indexes that import_rows takes as ticks and as keys for the
  // chosen kind.
  const std::vector<ai::Row> body = {
      {"Eins", "E1", "ART-0007", "9,50", "", "2,5", "30", "", "https://a/1.jpg", "Text"},  // 0 new
      {"Teller", "T1", "", "12", "", "", "", "", "", ""},                                  // 1 update sku, price
      {"Teller", "", "", "", "", "", "", "", "", ""},                                      // 2 duplicate
      {"", "", "", "", "", "", "", "", "", ""},                                            // 3 skip
      {"Zwei", "", "", "", "Digital", "2,5", "10", "nein", "", ""},                        // 4 new digital
      {"Alt", "", "", "", "", "", "", "", "", ""},                                         // 5 exists
      {"Drei", "", "", "", "Digital", "1", "5", "", "", ""},                               // 6 new, chosen individuell
      {"Vier", "", "", "", "", "", "", "", "", ""},                                        // 7 new, not ticked
  };
  const auto entries = analyze(h, body);
  ASSERT_EQ(statuses(entries), (std::vector<std::string>{"neu", "ergaenzen", "doppelt", "ueberspringen", "neu",
                                                         "vorhanden", "neu", "neu"}));

  auto none = ai::import_rows(*db, entries, {}, {}, app::articles::draw_number);
  EXPECT_EQ(none.added, 0);
  EXPECT_EQ(none.updated, 0);
  EXPECT_TRUE(none.new_ids.empty());

  // Ticking is not enough to be written: the duplicate (2), the skipped row (3), the existing
  // article (5) and the index 99 beyond the end are passed over. That leaves 0, 4 and 6 as new and
  // 1 as an update. The kind chosen for 6 overrides "Digital" from the file.
  const auto result =
      ai::import_rows(*db, entries, {0, 1, 2, 3, 4, 5, 6, 99}, {{6, "individuell"}}, app::articles::draw_number);
  db->commit();
  EXPECT_EQ(result.added, 3);
  EXPECT_EQ(result.updated, 1);
  ASSERT_EQ(result.new_ids.size(), 3u);
  // Each new id comes with the image addresses of its row; a row without images gives an empty
  // list.
  EXPECT_EQ(result.new_ids[0].second, std::vector<std::string>{"https://a/1.jpg"});
  EXPECT_TRUE(result.new_ids[1].second.empty());

  // Ids rise in the order of insertion, so sorting by id lines up rows 0, 1 and 2 with entries 0,
  // 4 and 6.
  const auto rows = db->query(
      "SELECT article_number, kind, individual, sku, description, price, print_hours, labor_minutes, active, "
      "shop_source FROM articles WHERE id IN (?, ?, ?) ORDER BY id",
      {result.new_ids[0].first, result.new_ids[1].first, result.new_ids[2].first});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["article_number"].as_int(), 42);  // never the file's ART-0007
  EXPECT_EQ(rows[1]["article_number"].as_int(), 43);
  EXPECT_EQ(rows[2]["article_number"].as_int(), 44);
  EXPECT_EQ(rows[0]["kind"].as_text(), "druck");
  EXPECT_EQ(rows[0]["print_hours"].as_double(), 2.5);
  EXPECT_EQ(rows[0]["labor_minutes"].as_double(), 30.0);
  // The Aktiv cell of this row is empty, which means active; an explicit "nein" gives 0 further
  // down.
  EXPECT_EQ(rows[0]["active"].as_int(), 1);
  EXPECT_EQ(rows[1]["kind"].as_text(), "digital");
  // The file has 2,5 hours and 10 minutes here, but a digital article is stored without print and
  // labour times.
  EXPECT_TRUE(rows[1]["print_hours"].is_null());
  EXPECT_TRUE(rows[1]["labor_minutes"].is_null());
  // Empty cells become NULL, not empty text or 0, so a later import can still fill them in.
  EXPECT_TRUE(rows[1]["sku"].is_null());
  EXPECT_TRUE(rows[1]["description"].is_null());
  EXPECT_TRUE(rows[1]["price"].is_null());
  EXPECT_EQ(rows[1]["active"].as_int(), 0);
  EXPECT_TRUE(rows[1]["shop_source"].is_null());
  // "individuell" is no kind of its own in the table: it is stored as "druck" with the individual
  // flag set, and so keeps its print hours.
  EXPECT_EQ(rows[2]["kind"].as_text(), "druck");
  EXPECT_EQ(rows[2]["individual"].as_int(), 1);
  EXPECT_EQ(rows[2]["print_hours"].as_double(), 1.0);

  const auto teller = db->query_one("SELECT sku, price, name, updated_at FROM articles WHERE id = ?", {stored});
  EXPECT_EQ((*teller)["sku"].as_text(), "T1");
  EXPECT_EQ((*teller)["price"].as_double(), 12.0);
  EXPECT_FALSE((*teller)["updated_at"].is_null());
}

TEST_F(ArticleImportDb, FillInOfAShopReferenceWritesItsSource) {
  const auto id = add("Becher", "B1", {}, 5.0, "etsy", {}, "T");
  const Header h = {"Title", "Handle", "SKU"};
  // Both rows hit the same article, one by name and one by SKU. They are analysed before anything
  // is written, so both still see an empty reference.
  const auto entries = analyze(h, {{"Becher", "becher", ""}, {"Andere", "x", "B1"}}, "shopify");
  ASSERT_EQ(statuses(entries), (std::vector<std::string>{"ergaenzen", "ergaenzen"}));
  const auto result = ai::import_rows(*db, entries, {0, 1}, {}, app::articles::draw_number);
  db->commit();
  // Counts the entries written, not the articles: two fill-ins of one article give 2.
  EXPECT_EQ(result.updated, 2);
  const auto row = db->query_one("SELECT shop_source, shop_ref FROM articles WHERE id = ?", {id});
  // The stored "etsy" is replaced, because a reference is meaningful only together with the shop
  // it comes from.
  EXPECT_EQ((*row)["shop_source"].as_text(), "shopify");
  EXPECT_EQ((*row)["shop_ref"].as_text(), "x");  // the later fill-in stays
}

TEST_F(ArticleImportDb, ExportBytesAndReadBack) {
  // The byte order mark stands in a literal of its own because the "A" of "Art" is a hex digit and
  // would otherwise be read as part of the last escape.
  const std::string head =
      "\xEF\xBB\xBF"
      "Art.-Nr.;Shop-SKU;Name;Art;Verkaufspreis;Text für Angebot und Rechnung;Druckzeit (h);Arbeit (min);Aktiv\r\n";
  EXPECT_EQ(ai::export_csv(*db), head);

  db->execute(
      "INSERT INTO articles (article_number, sku, name, kind, individual, price, description, print_hours, "
      "labor_minutes, active) VALUES "
      "(7, '=A1', 'Vase; groß', 'druck', 1, 1234.5, 'Zeile 1\nZeile 2', 2.5, 30.0, 1),"
      "(12345, '-12', 'Sag \"Hallo\"', 'digital', 1, 0, '@x', 0.125, 45, 0),"
      "(NULL, '+49 (0) 30', 'Ohne', 'druck', 0, -5, NULL, 1.23456789, 0.00001, NULL),"
      "(8, '-A1', 'Vase', 'druck', 0, 19.9, '', 1234567, 3.0, 1),"
      "(9, 'B', 'vase', 'druck', 0, NULL, NULL, NULL, NULL, 1)");
  db->commit();
  const std::string csv = ai::export_csv(*db);
  // Sorted by article number, with the missing one first. Text starting with "=", "@" or "-A" gets
  // an apostrophe so that a spreadsheet does not take it for a formula, while "-12" and "+49 (0)
  // 30" stay as they are. Prices have two decimals; times have up to six significant digits, so
  // 1.23456789 becomes 1,23457. A price of 0 is written as 0,00 but NULL as an empty cell, and an
  // unset active flag as "nein".
  EXPECT_EQ(csv, head +
                     ";+49 (0) 30;Ohne;Standardware;-5,00;;1,23457;1e-05;nein\r\n"
                     "ART-0007;'=A1;\"Vase; groß\";Individuell;1234,50;\"Zeile 1\nZeile 2\";2,5;30;ja\r\n"
                     "ART-0008;'-A1;Vase;Standardware;19,90;;1,23457e+06;3;ja\r\n"
                     "ART-0009;B;vase;Standardware;;;;;ja\r\n"
                     "ART-12345;-12;\"Sag \"\"Hallo\"\"\";Digital;0,00;'@x;0,125;45;nein\r\n");

  // Read back into the unchanged catalogue: every numbered row is there
  // already (the one without number by its SKU); the second "Vase" is a
  // duplicate of the first.
  const ai::ReadFile f = ai::read_csv(csv);
  EXPECT_EQ(ai::detect_format(f.header), "norvelka");
  const auto entries = ai::analyze(*db, f.header, f.body, ai::guess_mapping(f.header), "norvelka");
  // The fourth row is "doppelt" although its number 9 is in the catalogue: a repeat inside the
  // file outranks a match with a stored article.
  EXPECT_EQ(statuses(entries),
            (std::vector<std::string>{"vorhanden", "vorhanden", "vorhanden", "doppelt", "vorhanden"}));
}

TEST_F(ArticleImportDb, ItalianEtsyExportNeedsTheTitleMappedByHand) {
  // Opened in binary mode so that the parser gets the bytes and line endings exactly as they are
  // in the file.
  std::ifstream in(test_common::fixtures_dir() / "shop-csv" / "etsy_EtsyListingsDownload_it_localised_eur.csv",
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const ai::ReadFile f = ai::read_csv(s.str());
  const std::string fmt = ai::detect_format(f.header);
  // The translated headings are not recognised as a shop's, so the file is treated as plain CSV.
  EXPECT_EQ(fmt, "csv");
  ai::ColumnMapping m = ai::guess_mapping(f.header);
  auto entries = ai::analyze(*db, f.header, f.body, m, fmt);
  ASSERT_EQ(entries.size(), 27u);
  for (const auto& e : entries) EXPECT_EQ(e.notes, std::vector<std::string>{"Kein Name"});
  // The mapping leads from a field to a column index counted from 0. Entries do not follow a
  // changed mapping, so the analysis has to run again.
  m["name"] = 0;
  m["price"] = 2;
  entries = ai::analyze(*db, f.header, f.body, m, fmt);
  EXPECT_EQ(ai::summary(entries)[0].second, 27);
  EXPECT_EQ(entries[0].data.price, 46.0);
  // The source follows the detected format, not the origin of the data, and plain CSV has none.
  EXPECT_EQ(entries[0].data.shop_source, std::nullopt);
}

}  // namespace
