// Reading, format detection, column guess, cell reading, grouping and the
// article proposal: the case lists of each step and the real shop exports.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "app/article_import/proposal.h"
#include "app/article_import/reading.h"
#include "common/temp_dir.h"
#include "support/errors.h"

namespace {

namespace ai = app::article_import;
using Header = std::vector<std::string>;

// Binary mode matters here: one test below expects the CR LF pairs inside a quoted cell to arrive
// unchanged.
std::string fixture(const std::string& name) {
  std::ifstream in(test_common::fixtures_dir() / "shop-csv" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mapping as (field, column) pairs of the mapped fields only.
std::map<std::string, std::size_t> mapped(const ai::ColumnMapping& m) {
  std::map<std::string, std::size_t> out;
  // Leaves out fields without a column, so a case lists just the columns it expects.
  for (const auto& [k, v] : m)
    if (v) out[k] = *v;
  return out;
}

// Runs three functions over the same header, each independent of the others: the format, the
// column of each field, and the image columns. A header can therefore be plain csv and still have
// a guessed price, or be a Shopify file and still have an Etsy image column.
TEST(ArticleImportReading, FormatAndGuessedMapping) {
  struct Case {
    Header header;
    std::string format;
    std::map<std::string, std::size_t> mapping;
    std::vector<std::size_t> images;
  };
  // The first header is the one of the article export, so an exported file maps completely when it
  // is read back. Name and Verkaufspreis alone are plain csv; the added Art.-Nr. turns them into
  // norvelka. In the list of picture titles, Bild, Bild 2, Bild-URL and image0 count as image
  // columns, while a bare Image and Bilder do not.
  const std::vector<Case> cases = {
      {{"Art.-Nr.", "Shop-SKU", "Name", "Art", "Verkaufspreis", "Text für Angebot und Rechnung", "Druckzeit (h)",
        "Arbeit (min)", "Aktiv"},
       "norvelka",
       {{"number", 0},
        {"sku", 1},
        {"name", 2},
        {"kind", 3},
        {"price", 4},
        {"description", 5},
        {"print_hours", 6},
        {"labor_minutes", 7},
        {"status", 8}},
       {}},
      {{"Handle", "Title", "Variant SKU", "Variant Price", "Variant Requires Shipping", "Image Src"},
       "shopify",
       {{"group", 0}, {"name", 1}, {"sku", 2}, {"price", 3}, {"shipping", 4}},
       {5}},
      {{"TITLE", "PRICE", "CURRENCY_CODE", "IMAGE1", "IMAGE2", "SKU"},
       "etsy",
       {{"name", 0}, {"price", 1}, {"currency", 2}, {"sku", 5}},
       {3, 4}},
      {{"Handle", "Preis"}, "csv", {{"group", 0}, {"price", 1}}, {}},
      {{"Name", "Verkaufspreis"}, "csv", {{"name", 0}, {"price", 1}}, {}},
      {{"Name", "Verkaufspreis", "Art.-Nr."}, "norvelka", {{"name", 0}, {"price", 1}, {"number", 2}}, {}},
      // The alias order beats the column order; the leftmost of equal keys wins.
      {{"x", "Variant SKU", "y", "z", "SKU"}, "csv", {{"sku", 4}}, {}},
      {{"Name", "x", "Title"}, "csv", {{"name", 2}}, {}},
      {{"Name", "Name"}, "csv", {{"name", 0}}, {}},
      {{"Preis (brutto)", "Preis in EUR"}, "csv", {{"price", 0}}, {}},
      {{"Foo", "", "!!", "Café"}, "csv", {}, {}},
      {{"Bild", "Bild 2", "Bild-URL", "Image", "Bilder", "image0", "Option10 Name"}, "csv", {}, {0, 1, 2, 5}},
      // A handle and a title make a Shopify file even with Etsy's columns.
      {{"Handle", "Title", "CURRENCY_CODE", "IMAGE1"}, "shopify", {{"group", 0}, {"name", 1}, {"currency", 2}}, {3}},
  };
  for (const Case& c : cases) {
    // Only the first title names the case in a failure message, so several cases share the label
    // Name or Handle.
    SCOPED_TRACE(c.header.front());
    EXPECT_EQ(ai::detect_format(c.header), c.format);
    const ai::ColumnMapping m = ai::guess_mapping(c.header);
    // The mapping holds all twelve fields whatever the header looks like; a field without a column
    // is present with an empty value. Callers can thus tell unmapped fields without checking for
    // the key.
    EXPECT_EQ(m.size(), 12u);
    EXPECT_EQ(mapped(m), c.mapping);
    EXPECT_EQ(ai::image_columns(c.header), c.images);
  }
}

TEST(ArticleImportReading, OptionColumns) {
  using O = ai::OptionColumns;
  // An option is its number, the column of its name, which may be missing, and the column of its
  // values.
  struct Case {
    Header header;
    std::vector<O> options;
  };
  // A Name column beats a Type column wherever the two stand, and an option without a values
  // column is dropped, as with Option3. Option10 is not read although both its columns exist. The
  // result is ordered by number, not by column, and of two equal Name columns the later one
  // counts: Option2 gets column 1, not 0.
  const std::vector<Case> cases = {
      {{"Variation 1 Type", "Variation 1 Name", "Variation 1 Values", "Variation 2 Values"},
       {O{"1", 1, 2}, O{"2", std::nullopt, 3}}},
      {{"Variation 1 Name", "Variation 1 Type", "Variation 1 Values"}, {O{"1", 0, 2}}},
      {{"Option1 Name", "Option1 Value", "Option1 Values", "Option3 Name", "Option10 Name", "Option10 Value"},
       {O{"1", 0, 1}}},
      {{"Option2 Name", "Option2 Name", "Option2 Value", "Option1 Value"}, {O{"1", std::nullopt, 3}, O{"2", 1, 2}}},
      {{"Title", "Price"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ai::option_columns(c.header), c.options) << c.header.front();
}

TEST(ArticleImportReading, ReaderSpeaksOfArticles) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // One row more than the limit of 5000, the smallest file that must be refused for its size.
  std::string many = "Name;Preis\n";
  for (int i = 0; i < 5001; ++i) many += "A" + std::to_string(i) + ";1\n";
  // The second file has rows, but just separators and spaces, which count as no article at all. It
  // gets another message than the file without a single byte.
  const std::vector<Case> cases = {
      {"", "Die Datei ist leer."},
      {"Name;Preis\n;\n  ; \n",
       "In der Datei wurden keine Artikel gefunden – erste Zeile Überschriften, darunter je Artikel eine Zeile."},
      {many, "Die Datei hat 5001 Zeilen – höchstens 5000 auf einmal."},
  };
  for (const Case& c : cases) {
    try {
      // Must throw; reaching the next line is the failure. An exception of another type is not
      // caught here and fails the test as well.
      ai::read_csv(c.bytes);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const support::UserError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // One input for the whole clean-up of rows: spaces around titles, a row that is too short, an
  // empty line, a row of separators and a row that is too long.
  const ai::ReadFile f = ai::read_csv(" Name ;Preis;Extra\nVase;12\n\n;;\nBecher;3;x;zu viel\n");
  EXPECT_EQ(f.header, (Header{"Name", "Preis", "Extra"}));
  // The empty line and the row of separators are gone, so the body has two rows and not four.
  ASSERT_EQ(f.body.size(), 2u);
  // Filled up with empty cells to the width of the header, so later steps can read the third
  // column of this row.
  EXPECT_EQ(f.body[0], (ai::Row{"Vase", "12", ""}));
  // The fourth cell has no title above it and is cut off.
  EXPECT_EQ(f.body[1], (ai::Row{"Becher", "3", "x"}));
}

TEST(ArticleImportCells, ParseNumber) {
  // With both separators present the last one is the decimal sign: 1.234,56 and 1,234.5. A single
  // separator before exactly three digits groups thousands, so 0,125 gives 125. Results are
  // rounded to four places: 0.1234567 becomes 0.1235. Letters and spaces drop out before reading,
  // so 1e5 gives 15 and the dot of ca. 12 Stück leaves .12. A minus anywhere but in front gives no
  // number, nor does 1.2.3.
  const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases = {
      {"1.234,56", 1234.56},
      {"12,5", 12.5},
      {"€ 9.99", 9.99},
      {"-3", -3.0},
      {"1,234.5", 1234.5},
      {"1.234.567,89", 1234567.89},
      {"12,50 €", 12.5},
      {"10.000", 10000.0},
      {",5", 0.5},
      {"0.1234567", 0.1235},
      {"+5", 5.0},
      {"1.234", 1234.0},
      {"2,999", 2999.0},
      {"0,125", 125.0},
      {"12 Stück", 12.0},
      {"1e5", 15.0},
      {"ca. 12 Stück", 0.12},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"5-", std::nullopt},
      {"3 - 4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.299,-", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.value_or("<none>"));
    // The view points into the string of the case list, which outlives the call; an absent cell is
    // passed on as absent, not as an empty text.
    const auto got = ai::parse_number(in ? std::optional<std::string_view>(*in) : std::nullopt);
    // Has to stop the test on a mismatch, because the comparison below dereferences the result.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_DOUBLE_EQ(*got, *want);
    }
  }
}

TEST(ArticleImportCells, FlagCleanAndCell) {
  // There are three answers: yes, no and unknown. Case and outer spaces do not matter, but a word
  // outside the list, even a plain n, is unknown and not no. This lets a caller tell an unclear
  // cell from a clear refusal.
  const std::vector<std::pair<std::string, std::optional<bool>>> flags = {
      {" Ja ", true},   {"X", true},         {"wahr", true},      {"Nein", false},    {"0", false},
      {"FALSE", false}, {"n", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt}, {"vielleicht", std::nullopt}};
  for (const auto& [in, want] : flags) EXPECT_EQ(ai::_flag(in), want) << in;
  EXPECT_EQ(ai::_flag(std::nullopt), std::nullopt);

  // Tags become a space, then runs of white space shrink to one. Anything between < and > passes
  // for a tag, so 5 < 6 > 4 loses its middle, while the empty <> stays. References are decoded
  // after that and only once: &lt;b&gt; ends as a visible <b>, and &amp;nbsp; ends as &nbsp;. A
  // lone & that starts no reference is kept.
  const std::vector<std::pair<std::string, std::string>> cleaned = {{"<p>Vase&nbsp;aus&amp;PLA</p>", "Vase aus&PLA"},
                                                                    {"Zeile<br>zwei", "Zeile zwei"},
                                                                    {"5 < 6 > 4", "5 4"},
                                                                    {"<>", "<>"},
                                                                    {"&amp;nbsp;", "&nbsp;"},
                                                                    {"&lt;b&gt;", "<b>"},
                                                                    {"Mom&#39;s Vase", "Mom's Vase"},
                                                                    {"Caf&eacute;&#x20;&#8211;&nbsp;x", "Café – x"},
                                                                    {"AT&T &Co", "AT&T &Co"},
                                                                    {" a\t\n\r b ", "a b"}};
  for (const auto& [in, want] : cleaned) EXPECT_EQ(ai::_clean(in), want) << in;
  EXPECT_EQ(ai::_clean(std::nullopt), "");

  // Sets up each way in which a cell can be missing. The sku points to column 5 of a row with two
  // cells, the group is unmapped, and the kind is erased from the mapping altogether. All three
  // must read as an empty text, just like the price cell that holds nothing but spaces.
  ai::ColumnMapping m = ai::empty_mapping();
  m["name"] = 0;
  m["sku"] = 5;
  m["price"] = 1;
  m.erase("kind");
  const ai::Row row = {" Vase ", "  "};
  EXPECT_EQ(ai::_cell(row, m, "name"), "Vase");
  EXPECT_EQ(ai::_cell(row, m, "price"), "");
  EXPECT_EQ(ai::_cell(row, m, "sku"), "");
  EXPECT_EQ(ai::_cell(row, m, "group"), "");
  EXPECT_EQ(ai::_cell(row, m, "kind"), "");
}

TEST(ArticleImportCells, GroupProducts) {
  ai::ColumnMapping m = ai::empty_mapping();
  m["group"] = 0;
  // The group A appears in the first and the third row with another row between, and once with
  // spaces around it; the lower-case a checks whether case matters.
  const std::vector<ai::Row> body = {{"A", "1"}, {"", "2"}, {" A ", "3"}, {"B", "4"}, {"a", "5"}};
  const auto products = ai::group_products({"g", "v"}, body, m);
  // Four products from five rows: the two rows of A join although they are not neighbours, and the
  // lower-case a stays apart. Products keep the order in which their first row appears.
  ASSERT_EQ(products.size(), 4u);
  EXPECT_EQ(products[0].line, 2);
  EXPECT_EQ(products[0].group, "A");
  ASSERT_EQ(products[0].rows.size(), 2u);
  EXPECT_EQ(products[0].rows[1][1], "3");
  EXPECT_EQ(products[1].line, 3);
  // A row with an empty group cell stands alone; otherwise all rows without a group would merge
  // into one article.
  EXPECT_EQ(products[1].group, "");
  // B is the fourth row of the body; the joined third row does not shift the count.
  EXPECT_EQ(products[2].line, 5);
  EXPECT_EQ(products[3].group, "a");
  // Without a group column every row is a product of its own.
  EXPECT_EQ(ai::group_products({"g", "v"}, body, ai::empty_mapping()).size(), 5u);
}

// A product of rows under the header, built in format `fmt`.
ai::Proposal build(const Header& header, const std::vector<ai::Row>& rows, const std::string& fmt = "csv",
                   const std::string& group = "") {
  return ai::build_article(header, ai::Product{2, group, rows}, ai::guess_mapping(header), fmt);
}

TEST(ArticleImportProposal, NameSkuPriceAndNotes) {
  const Header h = {"Titel", "SKU", "Preis", "Währung", "Art.-Nr.", "Rechnungstext"};
  // Spreads the values over four rows, so that each field shows how it picks: the first name that
  // is not empty, the different SKUs in order of appearance, the first readable price and the
  // first number. The x in the price column must be passed over.
  auto p = build(h, {{"", "A1", "12,5", "usd", "ART-0012", "<b>Fein</b>"},
                     {"Vase", "", "10", "", "", ""},
                     {"Andere", "A2", "x", "", "", ""},
                     {"", "A1", "15", "", "", ""}});
  EXPECT_EQ(p.data.name, "Vase");
  EXPECT_EQ(p.data.sku, "A1, A2");
  // The first price counts, not the lowest. The range in the note still spans all readable prices,
  // 10 to 15, and the foreign currency adds a second note in capitals.
  EXPECT_EQ(p.data.price, 12.5);
  EXPECT_EQ(p.data.number, 12);
  EXPECT_EQ(p.data.description, "Fein");
  EXPECT_EQ(p.notes, (std::vector<std::string>{"Variantenpreise 10,00 – 15,00 € – übernommen: 12,50 €",
                                               "Preis in USD – nicht umgerechnet"}));

  struct Case {
    std::vector<ai::Row> rows;
    std::optional<double> price;
    std::optional<std::int64_t> number;
    std::vector<std::string> notes;
  };
  // 12,50 and 12.5 are the same price, so no note about variants appears. A number is read only
  // with the prefix ART-, so 12 and A-12 give none, while ART-0000 gives 0 and not an absent
  // number. A price of 0 is a real price that is taken over, and EUR, € and eur all pass without a
  // currency note.
  const std::vector<Case> cases = {
      {{{"Vase", "", "12,50", "EUR", "12", ""}, {"", "", "12.5", "", "", ""}}, 12.5, std::nullopt, {}},
      {{{"Vase", "", "1234.5", "€", "A-12", ""}, {"", "", "3", "", "", ""}},
       1234.5,
       std::nullopt,
       {"Variantenpreise 3,00 – 1234,50 € – übernommen: 1234,50 €"}},
      {{{"Vase", "", "", "eur", "ART-0000", ""}, {"", "", "n/a", "", "", ""}}, std::nullopt, 0, {}},
      {{{"Vase", "", "0", "", "", ""}, {"", "", "4", "", "", ""}},
       0.0,
       std::nullopt,
       {"Variantenpreise 0,00 – 4,00 € – übernommen: 0,00 €"}},
  };
  for (const Case& c : cases) {
    const auto q = build(h, c.rows);
    EXPECT_EQ(q.data.price, c.price);
    EXPECT_EQ(q.data.number, c.number);
    EXPECT_EQ(q.notes, c.notes);
  }
  // A product without a name still yields a proposal with an empty name instead of an error.
  EXPECT_EQ(build(h, {{"", "", "", "", "", ""}}).data.name, "");
  // Cleaned, the text has 1400 letters a, a space and 100 letters b, together 1501 characters. The
  // proposal keeps the first 1000, so none of the b remain.
  const std::string long_text = "<p>" + std::string(1400, 'a') + "</p>   " + std::string(100, 'b');
  const auto d = build(h, {{"Vase", "", "", "", "", long_text}}).data.description;
  EXPECT_EQ(d, std::string(1000, 'a'));
}

TEST(ArticleImportProposal, KindAndStatus) {
  struct Case {
    Header header;
    std::vector<ai::Row> rows;
    std::string kind;
    bool active;
    std::vector<std::string> notes;
  };
  const std::string by_title = "Am Titel als digital erkannt – bitte prüfen";
  // The kind column decides first: Standardware makes druck even though the title says STL. Next
  // comes shipping, which makes an article digital only if each row clearly says no; one true or
  // one maybe is enough for druck. An empty shipping cell leaves the decision to the title, and
  // just then a note asks for a check. Title words must stand alone, so Digitaldruck, Fußstl and
  // Halter_stl do not match. Draft and archived hide the article with a note, an Aktiv column
  // hides it silently.
  const std::vector<Case> cases = {
      {{"Name", "Art"}, {{"Vase", "Digitaler Download"}}, "digital", true, {}},
      {{"Name", "Art"}, {{"Vase", "Individuelle Anfertigung"}}, "individuell", true, {}},
      {{"Name", "Art"}, {{"STL Datei", "Standardware"}}, "druck", true, {}},
      {{"Name", "Requires Shipping"}, {{"Vase", "false"}, {"", "FALSE"}, {"", "nein"}}, "digital", true, {}},
      {{"Name", "Requires Shipping"}, {{"Vase", "false"}, {"", "true"}}, "druck", true, {}},
      {{"Name", "Requires Shipping"}, {{"Vase", "false"}, {"", "maybe"}}, "druck", true, {}},
      {{"Name", "Requires Shipping"}, {{"Vase STL-Datei", ""}}, "digital", true, {by_title}},
      {{"Name"}, {{"Druckdateien Set"}}, "digital", true, {by_title}},
      {{"Name"}, {{"Vase 3MF"}}, "digital", true, {by_title}},
      {{"Name"}, {{"Digitaldruck Vase"}}, "druck", true, {}},
      {{"Name"}, {{"Fußstl Halter"}}, "druck", true, {}},
      {{"Name"}, {{"Halter_stl"}}, "druck", true, {}},
      {{"Name", "Status"}, {{"Vase", "ACTIVE"}}, "druck", true, {}},
      {{"Name", "Status"}, {{"Vase", "aktiv"}}, "druck", true, {}},
      {{"Name", "Status"}, {{"Vase", "draft"}}, "druck", false, {"Im Shop ein Entwurf – wird ausgeblendet angelegt"}},
      {{"Name", "Status"}, {{"Vase", "Archived"}}, "druck", false, {"Im Shop archiviert – wird ausgeblendet angelegt"}},
      {{"Name", "Aktiv"}, {{"Vase", "ja"}}, "druck", true, {}},
      {{"Name", "Aktiv"}, {{"Vase", "nein"}}, "druck", false, {}},
      {{"Name", "Aktiv"}, {{"Vase", "0"}}, "druck", false, {}},
      {{"Name", "Aktiv"}, {{"Vase", "unlisted"}}, "druck", false, {}},
      {{"Name", "Aktiv"}, {{"Vase", ""}}, "druck", true, {}},
  };
  for (const Case& c : cases) {
    // Shows the title and the last cell of the first row, the two values that set most cases
    // apart.
    SCOPED_TRACE(c.rows[0][0] + " / " + c.rows[0].back());
    const auto p = build(c.header, c.rows);
    EXPECT_EQ(p.data.kind, c.kind);
    EXPECT_EQ(p.data.active, c.active);
    EXPECT_EQ(p.notes, c.notes);
  }
}

TEST(ArticleImportProposal, ImagesVariantsGiftCardAndShop) {
  const Header h = {"Name", "Image Src", "Bild 2", "Option1 Name", "Option1 Value", "Option2 Value", "Gift Card"};
  // Four rows of one product, with addresses in two columns, repeated values, an option without a
  // name column and a gift card mark in a single row.
  auto p = build(h,
                 {{"Vase", "https://a/1.jpg", "bild.jpg", "Farbe", "Rot", "S, M", "false"},
                  {"", "HTTPS://A/2.JPG", "https://a/1.jpg", "", "Blau", "", ""},
                  {"", "http://a/3", "www.a/4", "", "Rot", "", "TRUE"},
                  {"", "https://a/5", "https://a/6", "", "Grün", "", ""}},
                 "shopify", "vase");
  EXPECT_EQ(p.data.images,
            (std::vector<std::string>{"https://a/1.jpg", "HTTPS://A/2.JPG", "http://a/3", "https://a/5"}));
  // The name Farbe stands only in the first row yet applies to the whole product, and Rot is
  // listed once. The second option has no name column and is called by its number.
  EXPECT_EQ(p.data.variants, (std::vector<std::string>{"Farbe: Rot, Blau, Grün", "Option 2: S, M"}));
  // One marked row is enough, even though the first row says false.
  EXPECT_TRUE(p.data.gift_card);
  EXPECT_EQ(p.data.shop_source, "shopify");
  EXPECT_EQ(p.data.shop_ref, "vase");

  // In an Etsy file a value cell lists several values.
  p = build(h, {{"Vase", "", "", "Farbe", "Rot, Blau ,Grün", "", "false"}}, "etsy", "x");
  // The cell is split at the commas and each value trimmed, so the stray space before the second
  // comma disappears.
  EXPECT_EQ(p.data.variants, (std::vector<std::string>{"Farbe: Rot, Blau, Grün"}));
  EXPECT_FALSE(p.data.gift_card);
  EXPECT_EQ(p.data.shop_source, "etsy");
  // Although a group was passed in, an Etsy product gets no shop reference.
  EXPECT_EQ(p.data.shop_ref, std::nullopt);
  p = build(h, {{"Vase", "", "", "Farbe", "Rot, Blau ,Grün", "", ""}}, "norvelka");
  // Outside an Etsy file the cell counts as one value, so the space before the comma stays.
  EXPECT_EQ(p.data.variants, (std::vector<std::string>{"Farbe: Rot, Blau ,Grün"}));
  EXPECT_EQ(p.data.shop_source, std::nullopt);

  std::vector<ai::Row> ten;
  // Ten different values against a list that shows eight: G0 to G7 appear, and the dots stand for
  // G8 and G9.
  for (int i = 0; i < 10; ++i) ten.push_back({"Vase", "", "", i == 0 ? "Größe" : "", "G" + std::to_string(i), "", ""});
  EXPECT_EQ(build(h, ten).data.variants, (std::vector<std::string>{"Größe: G0, G1, G2, G3, G4, G5, G6, G7 …"}));
  // Shopify writes Title and Default Title for a product without variants. Such placeholders are
  // no variants, whatever their case, and also when the option has no name.
  EXPECT_TRUE(build(h, {{"Vase", "", "", "Title", "Default Title", "default title", ""}}).data.variants.empty());
  EXPECT_TRUE(build({"Name"}, {{"Vase"}}).data.variants.empty());
}

// The real shop exports: format, products, verdict-relevant fields and notes.
TEST(ArticleImportProposal, RealShopExports) {
  struct Product {
    std::string name, sku, kind;
    std::optional<double> price;
    std::vector<std::string> notes;
  };
  struct Case {
    std::string file, format;
    // The number of products in the whole file; the list below it holds only those compared in
    // detail, from the start of the file.
    std::size_t products;
    std::vector<Product> first;
  };
  // The twelve shirts share one price and so get no note, while the digital product's variants
  // differ. The last file has titles that are not recognised as Etsy's: it is read as csv, each of
  // its 27 products is still counted, and the first has a SKU but neither name nor price.
  const std::vector<Case> cases = {
      {"shopify_product_template_2025_new_layout.csv",
       "shopify",
       2,
       {{"Physical Product “The Band” T-Shirt",
         "TheBandTShirt-SG, TheBandTShirt-SA, TheBandTShirt-SR, TheBandTShirt-MG, TheBandTShirt-MA, "
         "TheBandTShirt-MR, TheBandTShirt-LG, TheBandTShirt-LA, TheBandTShirt-LR, TheBandTShirt-XG, "
         "TheBandTShirt-XA, TheBandTShirt-XR",
         "druck",
         19.99,
         {}},
        {"Digital Product The History of Rock Music",
         "HRM-EBK-PDF, HRM-EBK-AUD, HRM-EBK-KND",
         "digital",
         14.99,
         {"Variantenpreise 9,99 – 21,99 € – übernommen: 14,99 €"}}}},
      {"shopify_own_legacy_template.csv",
       "shopify",
       2,
       {{"Handyhalter",
         "HH-SW, HH-WS, HH-RT",
         "druck",
         14.9,
         {"Variantenpreise 14,90 – 15,90 € – übernommen: 14,90 €"}},
        {"Untersetzer-Set", "US-4", "druck", 19.0, {}}}},
      {"etsy_own_aud_2variations.csv",
       "etsy",
       3,
       {{"Drachen-Schlüsselanhänger", "DR-01", "druck", 12.5, {"Preis in AUD – nicht umgerechnet"}}}},
      {"etsy_own_usd_crlf_inside_quotes.csv",
       "etsy",
       2,
       {{"Lithophane Lampe", "LL-1", "druck", 39.0, {"Preis in USD – nicht umgerechnet"}}}},
      {"etsy_EtsyListingsDownload_it_localised_eur.csv", "csv", 27, {{"", "32", "druck", std::nullopt, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // From here the steps run in the order they depend on each other: the header gives format and
    // mapping, the mapping groups the rows, and each group becomes a proposal.
    const ai::ReadFile f = ai::read_csv(fixture(c.file));
    const std::string fmt = ai::detect_format(f.header);
    EXPECT_EQ(fmt, c.format);
    const auto mapping = ai::guess_mapping(f.header);
    const auto products = ai::group_products(f.header, f.body, mapping);
    // Stops the case on a wrong count, because the loop below indexes the products by the position
    // of the expected ones.
    ASSERT_EQ(products.size(), c.products);
    for (std::size_t i = 0; i < c.first.size(); ++i) {
      const auto p = ai::build_article(f.header, products[i], mapping, fmt);
      EXPECT_EQ(p.data.name, c.first[i].name);
      EXPECT_EQ(p.data.sku, c.first[i].sku);
      EXPECT_EQ(p.data.kind, c.first[i].kind);
      EXPECT_EQ(p.data.price, c.first[i].price);
      EXPECT_EQ(p.notes, c.first[i].notes);
    }
  }
  // CR LF inside a quoted Etsy cell stays in the cell.
  const ai::ReadFile crlf = ai::read_csv(fixture("etsy_own_usd_crlf_inside_quotes.csv"));
  // Line breaks inside quotes neither end the row nor get changed to a plain LF; the reader leaves
  // such cells alone, and white space is tidied later when a field is cleaned.
  EXPECT_EQ(crlf.body[0][1], "Zeile eins\r\nZeile zwei\r\nZeile drei");
}

}  // namespace
