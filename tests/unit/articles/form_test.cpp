// The writing side of the article pages through the test client and the
// form helpers: the save with its messages and columns, the filament values,
// the print files that fill the slots, the form context, the uploads of a
// new article and the endpoint that reads a 3MF upload.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/articles/form.h"
#include "app/db/connection.h"
#include "common/test_app.h"
#include "web/context.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace pages = app::articles;
using Json = support::json::Value;

// The sliced two-colour project: 2.15 print hours, PLA white 23.4 g and PLA black 8.7 g.
const char* const SLICED = "bambustudio_2.05_p1s_2colour.gcode.3mf";

// Reads the whole file in binary mode, so the ZIP bytes arrive unchanged. A name that can't be
// opened gives an empty string instead of an error, so a mistyped fixture shows up later as a
// refused or unread upload.
std::string fixture(const std::string& name) {
  std::ifstream in(test_common::fixtures_dir() / "3mf" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A real PNG picture of 1 x 1 pixel.
const std::string PNG = test_common::read_file(test_common::fixtures_dir() / "images" / "pixel.png");
// Serves both sides of the content check: accepted as FOTO.JPG, refused when it is uploaded as
// foto.png.
const std::string JPEG = test_common::read_file(test_common::fixtures_dir() / "images" / "pixel.jpg");
// The head of a WebP file: what the picture upload tells a WebP by.
const std::string WEBP = std::string("RIFF\x1a\0\0\0WEBPVP8 ", 16);

// Tests act through the HTTP client or call the page helpers directly, then read the result back
// through `db`, a separate connection to the same database. Rows a test writes through `db` have
// to be committed before the next request: until then the application can't see them, and the open
// transaction holds SQLite's write lock against its save.
class ArticleForm : public test_common::TestApp {
 protected:
  ArticleForm() : TestApp("article-form") {}

  std::unique_ptr<sql::Connection> db;

  // The base class is set up before the connection opens, and TearDown undoes the two in reverse
  // order.
  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    // An unread picture would let the comparisons of stored and served pictures pass on nothing.
    ASSERT_EQ(PNG.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
  void TearDown() override {
    // Closes the test's own connection first, so it holds nothing open while the base class tears
    // down.
    db.reset();
    TestApp::TearDown();
  }

  // Sends one POST and returns the answer itself. A redirect is not followed, which is why the
  // tests can check status 302 and the location. The path may carry a query string, and repeated
  // form keys reach the form as parallel lists.
  web::Response post(const std::string& path, web::MultiDict form = {}, std::vector<web::TestFile> files = {}) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    r.files = std::move(files);
    return client->open(r);
  }

  // Returns the messages added since the last call as "category: text", oldest first, and marks
  // them as read. Calling it twice in a row gives an empty second list, so a loop over cases must
  // call it once per case or the next case sees old messages too.
  std::vector<std::string> flashed() {
    std::vector<std::string> out;
    for (const sql::Row& row :
         db->query("SELECT id, category, message FROM notifications WHERE id > ? ORDER BY id", {seen_})) {
      // The rows come in ascending id order, so after the loop this holds the highest id read;
      // with no new rows it keeps its old value.
      seen_ = row["id"].as_int();
      out.push_back(row["category"].as_text() + ": " + row["message"].as_text());
    }
    return out;
  }

  std::int64_t article_count() { return db->scalar("SELECT COUNT(*) FROM articles").as_int(); }
  // Newest means highest id here. With no article the result is empty, so callers dereference it
  // after a save that they know has stored a row.
  std::optional<sql::Row> last_article() { return db->query_one("SELECT * FROM articles ORDER BY id DESC LIMIT 1"); }

  // Inserts the row directly, past the form's checks and its numbering. A number of 0 is stored as
  // NULL, which is an article without a number. The commit makes the row visible to the
  // application, and the row id still belongs to this insert because it is kept per connection.
  std::int64_t add_article(const std::string& name, const std::string& sku = "", std::int64_t number = 0) {
    db->execute("INSERT INTO articles (kind, name, sku, article_number) VALUES ('druck', ?, ?, ?)",
                {name, sku, number ? sql::Value(number) : sql::Value()});
    db->commit();
    return db->last_insert_rowid();
  }

  // An empty manufacturer becomes NULL, while the other texts are stored as given. That is why a
  // slot filled from such a filament shows "-" for the manufacturer in slots().
  std::int64_t add_filament(const std::string& manufacturer, const std::string& material, const std::string& color,
                            const std::string& hex, double price) {
    db->execute("INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) VALUES (?, ?, ?, ?, ?)",
                {manufacturer.empty() ? sql::Value() : sql::Value(manufacturer), material, color, hex, price});
    db->commit();
    return db->last_insert_rowid();
  }

  // Builds the path and creates nothing, so it also serves to check that a folder is absent. The
  // tests use "dateien" for files and "bilder" for pictures.
  fs::path folder(std::int64_t id, const std::string& sub) { return data_dir / "artikel" / std::to_string(id) / sub; }

  // Writes past the upload page and its checks, which is how a test gets a broken kaputt.3mf into
  // an article's folder. The article's row is not touched.
  void put_file(std::int64_t id, const std::string& name, const std::string& content) {
    // An ofstream does not create folders, so without this line the write would fail silently. A
    // folder that exists already is no error.
    fs::create_directories(folder(id, "dateien"));
    // The stream is a temporary: it closes at the end of the statement, so the content is written
    // out before the next request reads the file. An existing file of that name is replaced.
    std::ofstream(folder(id, "dateien") / name, std::ios::binary) << content;
  }

  // Turns each filament slot into one line, in the order slot, usage, grams, manufacturer,
  // material, colour, hex, price, key. NULL reads "-" and an empty text reads as nothing, so the
  // two stay apart. The key contains a bar itself:
  // "2|Augen|17.4|-|PLA|Schwarz|#161616|30|pla|#161616" ends with the single key "pla|#161616".
  std::vector<std::string> slots(std::int64_t id) {
    std::vector<std::string> out;
    for (const sql::Row& r : db->query("SELECT * FROM article_filaments WHERE article_id = ? ORDER BY slot", {id})) {
      std::string line = std::to_string(r["slot"].as_int());
      for (const char* c :
           {"usage", "grams", "manufacturer", "material", "color", "color_hex", "price_per_kg", "source_key"}) {
        const sql::Value& v = r[c];
        line += "|" + (v.is_null()   ? std::string("-")
                       : v.is_text() ? v.as_text()
                       : v.is_int()  ? std::to_string(v.as_int())
                                     : support_num(v.as_double()));
      }
      out.push_back(line);
    }
    return out;
  }

  // Stream output keeps six significant digits and drops trailing zeros, so 20.0 reads "20" and
  // 12.5 stays "12.5". Rounding noise in the last binary digits therefore can't fail a comparison,
  // but neither can a real difference beyond the sixth digit.
  static std::string support_num(double d) {
    std::ostringstream s;
    s << d;
    return s.str();
  }

  // Builds a request by hand for tests that call the page helpers without the client. The query
  // has to be parsed after the string is set, or arguments such as "back" would be missing.
  static web::Request make_request(const std::string& path, const std::string& query = "") {
    web::Request r;
    r.path = path;
    r.query_string = query;
    r.parse_query();
    return r;
  }

  // Tells whether a file whose name starts with "druckdaten-" lies in the temporary folder. A
  // folder that does not exist sets the error code and ends the loop at once, so it counts as
  // nothing left and throws nothing.
  bool druckdaten_left() {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / "tmp", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind("druckdaten-", 0) == 0) return true;
    return false;
  }

 private:
  // Highest notification id that flashed() has handed out. GoogleTest builds a new fixture object
  // for each test, so it starts again at 0, below the first row id.
  std::int64_t seen_ = 0;
};

// One article exists beforehand, and each refused form must leave the count at 1, answer with a
// redirect to the form and give exactly one message. The last part saves that article itself,
// which must not collide with its own SKUs.
TEST_F(ArticleForm, NameAndSkuFaultsStoreNothing) {
  add_article("Vase", "abc, x-1", 1);
  struct Case {
    const char* what;
    web::MultiDict form;
    std::string message;
  };
  // The second form has two faults but expects one message, so the name is checked before the SKU.
  // The third shows that a semicolon separates SKUs and that letter case is ignored: "ABC" hits
  // the stored "abc", and the message quotes the stored spelling.
  const std::vector<Case> cases = {
      {"blank name", {{"name", "   "}, {"sku", "neu"}}, "error: Bitte einen Namen angeben."},
      {"name fault beside a SKU conflict", {{"name", ""}, {"sku", "ABC"}}, "error: Bitte einen Namen angeben."},
      {"SKU of another article in other letters",
       {{"name", "Schale"}, {"sku", "neu; ABC"}},
       "error: Die Shop-SKU \u201eabc\u201c hat schon ART-0001 \u201eVase\u201c."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = post("/artikel/neu", c.form);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/artikel/neu");
    EXPECT_EQ(flashed(), std::vector<std::string>{c.message});
    EXPECT_EQ(article_count(), 1);
  }
  // The article keeps its own SKUs when it is saved again.
  const auto r = post("/artikel/1/bearbeiten?back=/auftraege/7", {{"name", "Vase"}, {"sku", "ABC, x-1"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(flashed(), std::vector<std::string>{"success: Artikel wurde gespeichert."});
  // The comparison ignores letter case, yet the new spelling is what gets stored: "abc" has become
  // "ABC". The number stays 1, since a save of an existing article gives no new one.
  EXPECT_EQ(db->scalar("SELECT sku FROM articles WHERE id = 1").as_text(), "ABC, x-1");
  EXPECT_EQ(db->scalar("SELECT article_number FROM articles WHERE id = 1").as_int(), 1);
  EXPECT_FALSE(db->scalar("SELECT updated_at FROM articles WHERE id = 1").is_null());
  // The form itself would be valid, so the 404 comes from the id alone.
  EXPECT_EQ(post("/artikel/99/bearbeiten", {{"name", "x"}}).status, 404);
}

// Each case saves a new article and compares the named columns as text. All cases share one
// database and none is removed, so the article numbers at the end run from 1 to 5.
TEST_F(ArticleForm, SavedColumnsFollowTheForm) {
  struct Case {
    const char* what;
    web::MultiDict form;
    // column -> expected text ("-" for NULL)
    std::vector<std::pair<std::string, std::string>> expect;
  };
  // Ten characters more than the column keeps, so the cut to 40 shows.
  const std::string wish50(50, 'w');
  // In the first case semicolon, line break and comma all separate SKUs, the trailing comma adds
  // none, "2,7" is cut to 2 and not rounded to 3, and the wish label is dropped because the
  // article is no individual print. "individuell" is no kind of its own: it is stored as "druck"
  // with the individual flag set. A box missing from the form, such as "active", is stored as 0.
  const std::vector<Case> cases = {
      {"standard goods with comma numbers",
       {{"name", " Vase "},
        {"sku", "A1; b2\nc3,"},
        {"price", "12,50"},
        {"print_hours", "1,5"},
        {"labor_minutes", ""},
        {"stock_enabled", "1"},
        {"stock_min", "2,7"},
        {"wish_label", "Name"},
        {"active", "1"}},
       {{"kind", "druck"},
        {"individual", "0"},
        {"name", "Vase"},
        {"sku", "A1, b2, c3"},
        {"price", "12.5"},
        {"print_hours", "1.5"},
        {"labor_minutes", "-"},
        {"stock_enabled", "1"},
        {"stock_min", "2"},
        {"wish_label", "-"},
        {"active", "1"},
        {"description", "-"},
        {"delivery_files", "[]"}}},
      {"individual print keeps 40 characters of its wish label and never tracks stock",
       {{"name", "Schild"},
        {"kind", "individuell"},
        {"stock_enabled", "1"},
        {"wish_label", wish50},
        {"stock_min", "0,5"}},
       {{"kind", "druck"},
        {"individual", "1"},
        {"stock_enabled", "0"},
        {"wish_label", std::string(40, 'w')},
        {"stock_min", "-"},
        {"active", "0"},
        {"sku", ""}}},
      {"digital goods with delivery files in form order",
       {{"name", "Datei"},
        {"kind", "digital"},
        {"stock_min", "-3"},
        {"delivery_file", "b.stl"},
        {"delivery_file", "a.pdf"},
        {"description", "  Text  "}},
       {{"kind", "digital"},
        {"individual", "0"},
        {"stock_min", "-3"},
        {"delivery_files", "[\"b.stl\", \"a.pdf\"]"},
        {"description", "Text"}}},
      {"a limit too large for a whole number is no limit",
       {{"name", "Gross"}, {"stock_min", "1e30"}, {"price", ""}},
       {{"stock_min", "-"}, {"price", "-"}}},
      {"a price written with its euro sign is stored, never emptied",
       {{"name", "Euro"}, {"price", " 12,50 € "}},
       {{"price", "12.5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = post("/artikel/neu", c.form);
    ASSERT_EQ(r.status, 302);
    const auto a = last_article();
    ASSERT_TRUE(a);
    // A saved new article leads to its own page, while a refused one leads back to the form.
    EXPECT_EQ(r.location(), "/artikel/" + std::to_string((*a)["id"].as_int()));
    EXPECT_EQ(flashed(), std::vector<std::string>{"success: Artikel wurde angelegt."});
    for (const auto& [column, want] : c.expect) {
      // Columns differ in type, so each value is turned into text in the way slots() does it; the
      // table can then say "12.5", "1" or "-" for a real, an integer or NULL.
      const sql::Value& v = (*a)[column];
      const std::string got = v.is_null()   ? "-"
                              : v.is_text() ? v.as_text()
                              : v.is_int()  ? std::to_string(v.as_int())
                                            : support_num(v.as_double());
      EXPECT_EQ(got, want) << column;
    }
  }
  // Numbers run on from the highest.
  EXPECT_EQ(db->scalar("SELECT group_concat(article_number) FROM articles").as_text(), "1,2,3,4,5");
}

// Accessories and filament rows arrive as parallel lists of repeated keys, and the value at
// position n of each list belongs to row n. The test checks which rows survive and how they are
// numbered afterwards.
TEST_F(ArticleForm, AccessoriesAndHandTypedFilamentRows) {
  const std::int64_t red = add_filament("Acme", "PLA", "Rot", "#FF0000", 20.0);
  // The second accessory has a blank name and is dropped although quantity and price are filled.
  // Of the four filament rows, the second has a type and a colour but no key, usage, grams or id,
  // and counts as empty. The fourth has no fil_hex to go with it and is dropped as incomplete.
  web::MultiDict form = {{"name", "Kette"},
                         {"acc_name", "Öse"},
                         {"acc_qty", "2"},
                         {"acc_price", "0,10"},
                         {"acc_name", "  "},
                         {"acc_qty", "1"},
                         {"acc_price", "1"},
                         {"acc_name", "Kette"},
                         {"acc_qty", ""},
                         {"acc_price", "1,5"},
                         // slot rows: a chosen filament, an empty row, a typed one; the last list is one short
                         {"fil_key", ""},
                         {"fil_usage", "Körper"},
                         {"fil_grams", "12,5"},
                         {"fil_id", std::to_string(red)},
                         {"fil_type", ""},
                         {"fil_hex", ""},
                         {"fil_key", ""},
                         {"fil_usage", ""},
                         {"fil_grams", ""},
                         {"fil_id", ""},
                         {"fil_type", "PETG"},
                         {"fil_hex", "#000000"},
                         {"fil_key", "petg|#1a2b3c"},
                         {"fil_usage", ""},
                         {"fil_grams", "3"},
                         {"fil_id", ""},
                         {"fil_type", "PETG"},
                         {"fil_hex", "#1A2B3CFF"},
                         {"fil_key", "x"},
                         {"fil_usage", "zu viel"},
                         {"fil_grams", "1"},
                         {"fil_id", ""},
                         {"fil_type", "PLA"}};
  ASSERT_EQ(post("/artikel/neu", form).status, 302);
  const std::int64_t id = (*last_article())["id"].as_int();
  std::vector<std::string> acc;
  for (const sql::Row& r :
       db->query("SELECT * FROM article_accessories WHERE article_id = ? ORDER BY sort_order", {id}))
    acc.push_back(r["name"].as_text() + "|" + (r["quantity"].is_null() ? "-" : support_num(r["quantity"].as_double())) +
                  "|" + support_num(r["unit_price"].as_double()) + "|" + std::to_string(r["sort_order"].as_int()));
  // The sort order keeps the position in the form: "Kette" stays at 2 although row 1 was dropped.
  // Its empty quantity is stored as NULL, not as 0 or 1.
  EXPECT_EQ(acc, (std::vector<std::string>{"Öse|2|0.1|0", "Kette|-|1.5|2"}));
  // Slots, unlike accessories, are numbered anew: the third form row becomes slot 2. The first row
  // takes its values from the chosen filament. The typed one loses the last two hex digits, so
  // "#1A2B3CFF" becomes "#1A2B3C", and an empty key is stored as NULL.
  EXPECT_EQ(slots(id), (std::vector<std::string>{"1|Körper|12.5|Acme|PLA|Rot|#FF0000|20|-",
                                                 "2|-|3|-|PETG|-|#1A2B3C|-|petg|#1a2b3c"}));
  // An unsliced article's rebuild records an empty print-file list.
  EXPECT_EQ(db->scalar("SELECT print_files FROM articles WHERE id = ?", {id}).as_text(), "[]");
}

// Accessories are costs, never booked as such: a piece price takes up to
// four decimals (screws bought by the thousand), is kept as typed, shown
// again with its places, and their cost per piece is each line to the cent.
TEST_F(ArticleForm, AccessoryPricesTakeFourDecimals) {
  struct Case {
    const char* price;
    const char* stored;  // as stored; empty: refused with `refusal`
    const char* refusal;
  };
  // Five decimals are refused and not rounded to four. A trailing euro sign is accepted, a second
  // comma is not. A null refusal marks the prices that must be stored.
  const Case cases[] = {
      {"0,035", "0.035", nullptr},
      {"0,1235", "0.1235", nullptr},
      {"1,005 €", "1.005", nullptr},
      {"0,00005", "", "error: Stückpreis bei \u201eSchraube\u201c: Bitte höchstens vier Nachkommastellen angeben."},
      {"-0,5", "", "error: Stückpreis bei \u201eSchraube\u201c: Bitte keinen negativen Betrag angeben."},
      {"0,0,3", "", "error: Stückpreis bei \u201eSchraube\u201c: Bitte den Betrag als Zahl angeben, z. B. 12,50."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    // Accepted prices before this one have added articles, so a refusal is measured against the
    // count just before the post and not against a fixed number.
    const std::int64_t before = article_count();
    const auto r =
        post("/artikel/neu", {{"name", "Regal"}, {"acc_name", "Schraube"}, {"acc_qty", "100"}, {"acc_price", c.price}});
    ASSERT_EQ(r.status, 302);
    if (c.refusal) {
      EXPECT_EQ(flashed(), std::vector<std::string>{c.refusal});
      EXPECT_EQ(article_count(), before);
      continue;
    }
    // Reads and discards the success message, so that a refused price later in the table finds its
    // own message alone.
    flashed();
    const std::int64_t id = (*last_article())["id"].as_int();
    EXPECT_EQ(
        support_num(db->scalar("SELECT unit_price FROM article_accessories WHERE article_id = ?", {id}).as_double()),
        c.stored);
  }

  // 3 × 0,333 and 1 × 1,005: each line to the cent (1,00 and 1,01), 2,01 in all.
  ASSERT_EQ(post("/artikel/neu", {{"name", "Lampe"},
                                  {"active", "1"},
                                  {"acc_name", "Ring"},
                                  {"acc_qty", "3"},
                                  {"acc_price", "0,333"},
                                  {"acc_name", "Fassung"},
                                  {"acc_qty", "1"},
                                  {"acc_price", "1,005"}})
                .status,
            302);
  const std::int64_t lamp = (*last_article())["id"].as_int();
  const auto found = nlohmann::json::parse(client->get("/artikel/suche").data());
  // Without this flag the loop would pass even if the lamp were absent from the search result.
  bool listed = false;
  for (const auto& card : found)
    if (card["id"] == lamp) {
      listed = true;
      // Rounding each line first is what makes the difference: 3 × 0.333 = 0.999 gives 1.00 and
      // 1.005 gives 1.01, together 2.01. The unrounded sum of 2.004 would give 2.00.
      EXPECT_EQ(card["accessories_cost"], 2.01);
    }
  EXPECT_TRUE(listed);

  // The edit form and the article page show each price with its places.
  const std::string form = client->get("/artikel/" + std::to_string(lamp) + "/bearbeiten").data();
  EXPECT_NE(form.find("name=\"acc_price\" value=\"0,333\""), std::string::npos);
  EXPECT_NE(form.find("name=\"acc_price\" value=\"1,005\""), std::string::npos);
  const std::string page = client->get("/artikel/" + std::to_string(lamp)).data();
  EXPECT_NE(page.find("0,333 €"), std::string::npos);
  EXPECT_NE(page.find("1,005 €"), std::string::npos);
}

TEST_F(ArticleForm, FilamentValuesOfAChosenOrTypedFilament) {
  const std::int64_t id = add_filament("Acme", "PLA", "Rot", "#FF0000;#00FF00", 24.5);
  // The application context lives just inside this lambda, for as long as the options are read.
  // The returned options are used after it has ended.
  const pages::FilamentOptions options = [&] {
    web::AppContext context(*application);
    return pages::filament_options_by_id(*db);
  }();
  struct Case {
    const char* what;
    pages::FilamentRow row;
    pages::FilamentValues want;
  };
  // The row's fields are key, usage, grams, filament id, type and hex. A known id wins over the
  // typed "PETG" and "#123456". An empty or unknown id falls back to the typed type and colour,
  // which leaves manufacturer, colour name and price unset. A row with nothing in it gives values
  // that are all unset.
  const std::vector<Case> cases = {
      {"chosen filament",
       {std::nullopt, "", std::nullopt, std::to_string(id), "PETG", "#123456"},
       {"Acme", "PLA", "Rot", "#FF0000;#00FF00", 24.5}},
      {"empty id",
       {std::nullopt, "", std::nullopt, "", "PETG", "#1A2B3CFF"},
       {std::nullopt, "PETG", std::nullopt, "#1A2B3C", std::nullopt}},
      {"unknown id",
       {std::nullopt, "", std::nullopt, "999", "PETG", "#1A2B3CFF"},
       {std::nullopt, "PETG", std::nullopt, "#1A2B3C", std::nullopt}},
      {"nothing at all", {std::nullopt, "", std::nullopt, std::nullopt, "", ""}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pages::filament_values(c.row, options), c.want) << c.what;
}

// Calls apply_print_files directly, first with sliced files that fill the slots, then with one
// file of a single filament, then with nothing that counts. Form rows and print data are matched
// by the key, which is material and colour in lower case, such as "pla|#161616".
TEST_F(ArticleForm, PrintFilesFillTheSlotsAndKeepTheFormChoices) {
  web::AppContext context(*application);
  // Has no manufacturer, so the slot it fills shows "-" there while still taking its colour name
  // and its price of 30.
  const std::int64_t black = add_filament("", "PLA", "Schwarz", "#161616", 30.0);
  const std::int64_t id = add_article("Figur");
  put_file(id, "a.gcode.3mf", fixture(SLICED));
  put_file(id, "b.gcode.3mf", fixture(SLICED));
  put_file(id, "projekt.3mf", fixture("orcaslicer_2.3.0_project_unsliced.3mf"));
  put_file(id, "kaputt.3mf", "kein zip");
  // The black slot keeps the form's filament and usage; a row whose key is
  // gone is dropped; the white slot takes the print data as they are.
  const std::vector<pages::FilamentRow> rows = {
      {"pla|#161616", "Augen", 99.0, std::to_string(black), "x", "#000000"},
      {"pla|#ffffff", "", std::nullopt, "", "", ""},
      {"petg|#000000", "alt", 5.0, "", "PETG", "#000000"},
  };
  // Six names go in and two count: the repeated a.gcode.3mf is taken once, and the unsliced, the
  // broken and the absent file are passed over without an error. The hours are 2 × 2.15 = 4.3.
  const std::string note = pages::apply_print_files(
      *db, id, {"a.gcode.3mf", "b.gcode.3mf", "a.gcode.3mf", "projekt.3mf", "kaputt.3mf", "fehlt.3mf"}, rows);
  EXPECT_EQ(note, "Druckdaten aus 2 Dateien: 4,3 h, 2 Filamente.");
  // Grams come from the print files and not from the form: 2 × 23.4 = 46.8 for white and 2 × 8.7 =
  // 17.4 for black, in place of the typed 99. Slot order follows the print data too, so the form's
  // first row ends up in slot 2.
  EXPECT_EQ(slots(id), (std::vector<std::string>{"1|-|46.8|-|PLA|-|#FFFFFF|-|pla|#ffffff",
                                                 "2|Augen|17.4|-|PLA|Schwarz|#161616|30|pla|#161616"}));
  const auto a = db->query_one("SELECT * FROM articles WHERE id = ?", {id});
  // Lists just the files that counted, each once, in the order they were handed in.
  EXPECT_EQ((*a)["print_files"].as_text(), "[\"a.gcode.3mf\", \"b.gcode.3mf\"]");
  EXPECT_EQ((*a)["print_hours"].as_double(), 4.3);
  const Json plates = Json::parse((*a)["plates"].as_text());
  ASSERT_EQ(plates.size(), 2u);
  EXPECT_EQ(plates[1]["file"], "b.gcode.3mf");

  // Rebuilt from its own slots, the black slot still names the stored filament.
  const auto stored = pages::stored_rows(*db, id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].fil_id, std::to_string(black));
  EXPECT_EQ(stored[1].key, "pla|#161616");
  // The white slot took its values from the print file alone, so there is no stored filament to
  // point to and the id stays unset.
  EXPECT_EQ(stored[0].fil_id, std::nullopt);

  // One sliced file with one filament less: singular endings.
  put_file(id, "petg.gcode.3mf", fixture("bambustudio_2.05_p1s_petgcf_slot3.gcode.3mf"));
  // The rows handed in hold no key for this file's filament, and it still fills its slot; the note
  // changes to "Datei" and "Filament" for a count of one.
  EXPECT_EQ(pages::apply_print_files(*db, id, {"petg.gcode.3mf"}, stored),
            "Druckdaten aus 1 Datei: 0,54 h, 1 Filament.");

  // Nothing sliced counts: the rows in form order, a legacy article keeps its plates.
  db->execute("UPDATE articles SET print_files = NULL, plates = '[1]', print_hours = 2 WHERE id = ?", {id});
  // The last argument decides what happens to the old plates. With true the NULL in print_files
  // and the plates stay as they are; with false the list becomes "[]" and the plates are cleared.
  // The print hours stay at 2 either way, and with no print data the note is empty.
  EXPECT_EQ(pages::apply_print_files(*db, id, {"projekt.3mf"}, rows, true), "");
  // With no print data the typed grams of 99 and 5 stand and the form order gives the slots. The
  // white row has nothing but its key and is left out. The filament chosen for the first row still
  // overrides its typed "x" and "#000000".
  EXPECT_EQ(slots(id), (std::vector<std::string>{"1|Augen|99|-|PLA|Schwarz|#161616|30|pla|#161616",
                                                 "2|alt|5|-|PETG|-|#000000|-|petg|#000000"}));
  auto row = db->query_one("SELECT print_files, plates, print_hours FROM articles WHERE id = ?", {id});
  EXPECT_TRUE((*row)["print_files"].is_null());
  EXPECT_EQ((*row)["plates"].as_text(), "[1]");
  EXPECT_EQ(pages::apply_print_files(*db, id, {}, rows, false), "");
  row = db->query_one("SELECT print_files, plates, print_hours FROM articles WHERE id = ?", {id});
  EXPECT_EQ((*row)["print_files"].as_text(), "[]");
  EXPECT_TRUE((*row)["plates"].is_null());
  EXPECT_EQ((*row)["print_hours"].as_double(), 2.0);
  // Ends any transaction that the direct calls left open on this connection, before TearDown
  // closes it.
  db->rollback();
}

// Legacy means print_files is NULL while plates is filled. Three saves follow the article: one
// without a sliced file, one with a sliced file in its folder, and one that turns it into a
// digital article.
TEST_F(ArticleForm, LegacyArticleKeepsItsPlatesUntilASlicedFileCounts) {
  const std::int64_t id = add_article("Alt");
  db->execute("UPDATE articles SET plates = '[{\"plate\": 1}]', print_hours = 3 WHERE id = ?", {id});
  db->commit();
  ASSERT_EQ(post("/artikel/" + std::to_string(id) + "/bearbeiten", {{"name", "Alt"}, {"print_hours", "3"}}).status,
            302);
  auto a = db->query_one("SELECT * FROM articles WHERE id = ?", {id});
  // It has to stay NULL and not become "[]", because the NULL is what marks the article as legacy
  // for the next save.
  EXPECT_TRUE((*a)["print_files"].is_null());
  EXPECT_EQ((*a)["plates"].as_text(), "[{\"plate\": 1}]");
  // With a sliced file in its folder the save takes it.
  put_file(id, "teil.gcode.3mf", fixture(SLICED));
  ASSERT_EQ(post("/artikel/" + std::to_string(id) + "/bearbeiten", {{"name", "Alt"}}).status, 302);
  a = db->query_one("SELECT * FROM articles WHERE id = ?", {id});
  EXPECT_EQ((*a)["print_files"].as_text(), "[\"teil.gcode.3mf\"]");
  // The hours of the sliced file replace the stored 3.
  EXPECT_EQ((*a)["print_hours"].as_double(), 2.15);
  // A digital article hands no sliced file on.
  ASSERT_EQ(post("/artikel/" + std::to_string(id) + "/bearbeiten", {{"name", "Alt"}, {"kind", "digital"}}).status, 302);
  EXPECT_EQ(db->scalar("SELECT print_files FROM articles WHERE id = ?", {id}).as_text(), "[]");
  // The three saves have each left messages unread, so the check takes the last one instead of
  // comparing the whole list.
  EXPECT_EQ(flashed().back(), "success: Artikel wurde gespeichert.");
}

// Builds the form context three times: for a new article in an empty table, for an existing
// article with files and slots, and for a new one beside it. Each block has its own request, since
// the back target is read from the request in force.
TEST_F(ArticleForm, FormContextOfNewAndExistingArticles) {
  // Three filaments, two of which differ in nothing but the price. A stored slot that fits both
  // must resolve to the one added first.
  add_filament("", "PLA", "Rot", "#FF0000", 20.0);
  const std::int64_t first = add_filament("", "PLA", "Blau", "#0000FF", 20.0);
  add_filament("", "PLA", "Blau", "#0000FF", 25.0);
  web::AppContext app_context(*application);
  {
    web::Request req = make_request("/artikel/neu");
    web::RequestContext request(*application, req);
    const Json c = pages::form_context(*db);
    std::vector<std::string> keys;
    for (const auto& [k, v] : c.items()) keys.push_back(k);
    // The comparison includes the order of the keys, so adding or moving an entry in the context
    // means changing this list as well.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "fils", "accessories", "plate_images", "hidden_count", "sources",
                                              "files", "images", "delivery", "plates", "stock", "filament_options",
                                              "calc", "pricing", "rates_url", "next_number", "back_url"}));
    EXPECT_TRUE(c["a"].is_null());
    EXPECT_EQ(c["next_number"], "ART-0001");
    EXPECT_EQ(c["back_url"], "/artikel/");
    EXPECT_EQ(c["filament_options"].size(), 3u);
    EXPECT_EQ(c["stock"], Json::object());
  }
  const std::int64_t id = add_article("Vase", "", 12);
  // One slot has NULL and the other an empty text as manufacturer, and the filaments above have
  // NULL. The first must find its filament; the second must not, because "rot" is not "Rot".
  db->execute(
      "INSERT INTO article_filaments (article_id, slot, manufacturer, material, color) VALUES "
      "(?, 1, NULL, 'PLA', 'Blau'), (?, 2, '', 'PLA', 'rot')",
      {id, id});
  db->execute("UPDATE articles SET hidden_images = '[\"b.3mf|2\"]' WHERE id = ?", {id});
  db->commit();
  put_file(id, "b.3mf", fixture("bambustudio_2.00_ams_4colour_4plates_plate1sliced.gcode.3mf"));
  put_file(id, "a.gcode.3mf", fixture(SLICED));
  {
    // A browser reads an address that starts with two slashes as another host. Such a back target
    // is not taken, and the article's own page stands in for it.
    web::Request req = make_request("/artikel/1/bearbeiten", "back=//evil");
    web::RequestContext request(*application, req);
    const Json c = pages::form_context(*db, db->query_one("SELECT * FROM articles WHERE id = ?", {id}));
    EXPECT_EQ(c["next_number"], nullptr);
    EXPECT_EQ(c["back_url"], "/artikel/" + std::to_string(id));
    ASSERT_EQ(c["fils"].size(), 2u);
    EXPECT_EQ(c["fils"][0]["fil_id"], first);    // the first of two equal filaments
    EXPECT_EQ(c["fils"][1]["fil_id"], nullptr);  // colour differs in case
    EXPECT_EQ(c["hidden_count"], 1);
    // Each entry holds the file name, the plate and the picture's key. Plate 2 of b.3mf is hidden,
    // so its key must be absent here while the hidden count reports it.
    for (const Json& t : c["plate_images"]) EXPECT_NE(t[2], "b.3mf|2");
    ASSERT_FALSE(c["plate_images"].empty());
    // The key of plate 1 is the bare file name, without "|1". The file was written after b.3mf and
    // still comes first.
    EXPECT_EQ(c["plate_images"][0], Json::array({"a.gcode.3mf", 1, "a.gcode.3mf"}));
    ASSERT_FALSE(c["sources"].empty());
    EXPECT_EQ(c["sources"][0]["name"], "a.gcode.3mf");
    EXPECT_EQ(c["sources"][0]["thumb"], "/artikel/" + std::to_string(id) + "/3mf-vorschau/a.gcode.3mf");
    EXPECT_EQ(c["files"].size(), 2u);
  }
  {
    web::Request req = make_request("/artikel/neu", "back=/auftraege/7");
    web::RequestContext request(*application, req);
    const Json c = pages::form_context(*db);
    // One above the highest number in use: article 12 exists, so 13 follows, padded to four
    // digits.
    EXPECT_EQ(c["next_number"], "ART-0013");
    EXPECT_EQ(c["back_url"], "/auftraege/7");
  }
  EXPECT_EQ(client->get("/artikel/neu").status, 200);
  // Renders the real page as well, since a correct context alone would not show that the template
  // can use it.
  const auto page = client->get("/artikel/" + std::to_string(id) + "/bearbeiten");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.data().find("name=\"fil_key\""), std::string::npos);
  EXPECT_EQ(client->get("/artikel/999/bearbeiten").status, 404);
}

// The form of a refused save comes back on its own page only, with its
// fields and accessories as typed; a draft of another page or one that is
// not a draft leaves the page as it is.
TEST_F(ArticleForm, RefusedDraftReturnsOnItsOwnPageOnly) {
  web::AppContext app_context(*application);
  // Declared before the request context, so it is destroyed after it and outlives its use.
  web::Request req = make_request("/artikel/neu");
  web::RequestContext request(*application, req);
  // Two accessory names stand beside a single quantity and a single price, so the second accessory
  // has to come back with both fields empty. The price "12,5x" is no number and must return
  // exactly as typed.
  const web::MultiDict posted = {{"name", "Vase"}, {"price", "12,5x"},    {"acc_name", "Schraube"},
                                 {"acc_qty", "3"}, {"acc_price", "0,10"}, {"acc_name", "Mutter"}};
  // The page's own path is fixed to "/artikel/neu" and just the draft changes, so a different
  // result can come from nothing but the draft.
  const auto page = [&](const json& draft) {
    return jinja::Value(pages::form_page_context(*db, std::nullopt, "/artikel/neu", draft)).to_json();
  };
  // The context without a draft. Every draft that must be ignored is compared with it as a whole,
  // so even one stray field would show.
  const auto plain = jinja::Value(pages::form_page_context(*db)).to_json();
  ASSERT_FALSE(plain.contains("typed"));
  struct Case {
    const char* what;
    json draft;
    bool shown;
  };
  // The first two drafts hold the same fields and differ in the path alone. The last three have
  // the wrong shape: null, a text where the list of fields belongs, and good fields without a
  // path.
  const std::vector<Case> cases = {
      {"its own page", pages::refused_form_draft("/artikel/neu", posted), true},
      {"another page", pages::refused_form_draft("/artikel/1/bearbeiten", posted), false},
      {"no draft", nullptr, false},
      {"fields that are no list", {{"path", "/artikel/neu"}, {"fields", "name=Vase"}}, false},
      {"no path", {{"fields", json::array({json::array({"name", "Vase"})})}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto shown = page(c.draft);
    if (!c.shown) {
      EXPECT_EQ(shown, plain);
      continue;
    }
    EXPECT_EQ(shown["typed"]["name"], "Vase");
    EXPECT_EQ(shown["typed"]["price"], "12,5x");
    // A field that was not posted comes back as empty text and not as a gap, so a template can
    // print it like the others.
    EXPECT_EQ(shown["typed"]["sku"], "");
    EXPECT_EQ(
        shown["accessories"].dump(),
        R"([{"name":"Schraube","quantity":"3","unit_price":"0,10"},{"name":"Mutter","quantity":"","unit_price":""}])");
    // A draft replaces the typed fields and accessories; what the server works out, such as the
    // next number, stays.
    EXPECT_EQ(shown["next_number"], plain["next_number"]);
  }
  // Pairs of another shape are left out, the others kept.
  const auto mixed = page({{"path", "/artikel/neu"},
                           {"fields", json::array({json::array({"name", "Vase"}), json::array({"sku"}),
                                                   json::array({"sku", 7}), "kind", json::array({"sku", "V-1"})})}});
  // Of the five entries two are usable: the pair for the name and the last one for the SKU. The
  // one-element list, the pair with a number and the bare "kind" are skipped without spoiling the
  // rest.
  EXPECT_EQ(mixed["typed"]["name"], "Vase");
  EXPECT_EQ(mixed["typed"]["sku"], "V-1");
  EXPECT_EQ(mixed["typed"]["kind"], "");
}

TEST_F(ArticleForm, NewArticleTakesItsUploadsAndTheirPrintData) {
  // This article is deleted again at once, so the save below shows that a deleted article's SKU is
  // free to use.
  add_article("Vase", "abc", 0);
  db->execute("DELETE FROM articles");
  db->commit();
  const auto r = post("/artikel/neu", {{"name", "Vase"}, {"sku", "abc"}, {"price", "12,50"}},
                      {{"new_files", SLICED, fixture(SLICED)},
                       {"new_files", "Anleitung.pdf", "%PDF-1.4"},
                       {"new_images", "foto.png", PNG}});
  ASSERT_EQ(r.status, 302);
  const auto messages = flashed();
  // Creation, upload counts and print data share one message here, whereas uploads on the edit
  // page report them separately.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(
      messages[0],
      "success: Artikel wurde angelegt \u2013 mit 2 Dateien und 1 Bild. Druckdaten aus 1 Datei: 2,15 h, 2 Filamente.");
  const auto a = last_article();
  const std::int64_t id = (*a)["id"].as_int();
  EXPECT_EQ((*a)["price"].as_double(), 12.5);
  EXPECT_EQ((*a)["article_number"].as_int(), 1);
  EXPECT_EQ((*a)["print_hours"].as_double(), 2.15);
  // The sliced file brings a preview of its own, but an uploaded picture is preferred as the
  // thumbnail.
  EXPECT_EQ((*a)["thumb"].as_text(), "bild:foto.png");
  EXPECT_TRUE((*a)["hidden_images"].is_null());
  // The form sent no filament rows, so both slots come from the sliced file.
  EXPECT_EQ(slots(id).size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(folder(id, "dateien") / SLICED));
  EXPECT_TRUE(fs::is_regular_file(folder(id, "dateien") / "Anleitung.pdf"));
  EXPECT_TRUE(fs::is_regular_file(folder(id, "bilder") / "foto.png"));

  // The same SKU in other letters is refused.
  EXPECT_EQ(post("/artikel/neu", {{"name", "Zweite"}, {"sku", "ABC"}}).status, 302);
  EXPECT_EQ(flashed(),
            std::vector<std::string>{"error: Die Shop-SKU \u201eabc\u201c hat schon ART-0001 \u201eVase\u201c."});
  EXPECT_EQ(article_count(), 1);
}

TEST_F(ArticleForm, NewArticleUploadCountsHiddenPicturesAndDeliveryFiles) {
  struct Case {
    const char* what;
    web::MultiDict form;
    std::vector<web::TestFile> files;
    std::string message;
    std::string thumb, hidden, delivery;  // "-" for NULL
  };
  // Digital goods deliver what was uploaded and keep the form's list if nothing was. Among the
  // pictures a.webp wins although it came last, and also over FOTO.JPG, which a plain byte
  // comparison would put first. Names to hide are cleaned like the stored file names, with the
  // plate suffix kept, so "Würfel Teil.3mf" hides "Wurfel_Teil.3mf". The last case counts as
  // sliced by its content, as its name lacks ".gcode".
  const std::vector<Case> cases = {
      {"one file",
       {{"name", "A"}, {"kind", "digital"}},
       {{"new_files", "b.stl", "solid"}},
       "Artikel wurde angelegt \u2013 mit 1 Datei.",
       "-",
       "-",
       "[\"b.stl\"]"},
      {"three images",
       {{"name", "B"}},
       {{"new_images", "z.png", PNG}, {"new_images", "FOTO.JPG", JPEG}, {"new_images", "a.webp", WEBP}},
       "Artikel wurde angelegt \u2013 mit 3 Bildern.",
       "bild:a.webp",
       "-",
       "[]"},
      {"digital without files keeps the form's list",
       {{"name", "C"}, {"kind", "digital"}, {"delivery_file", "x.pdf"}},
       {},
       "Artikel wurde angelegt.",
       "-",
       "-",
       "[\"x.pdf\"]"},
      {"its only picture hidden",
       {{"name", "D"}, {"kind", "digital"}, {"hide_image", "Würfel Teil.3mf"}, {"hide_image", "a.3mf|2"}},
       {{"new_files", "Würfel Teil.3mf", fixture("orcaslicer_2.3.1_cli_p1s.gcode.3mf")}},
       "Artikel wurde angelegt \u2013 mit 1 Datei.",
       "-",
       "[\"Wurfel_Teil.3mf\", \"a.3mf|2\"]",
       "[\"Wurfel_Teil.3mf\"]"},
      {"a visible plate picture",
       {{"name", "E"}},
       {{"new_files", "Teil.3mf", fixture("orcaslicer_2.3.1_cli_p1s.gcode.3mf")}},
       "Artikel wurde angelegt \u2013 mit 1 Datei. Druckdaten aus 1 Datei: 0,19 h, 1 Filament.",
       "3mf:Teil.3mf",
       "-",
       "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(post("/artikel/neu", c.form, c.files).status, 302);
    EXPECT_EQ(flashed(), std::vector<std::string>{"success: " + c.message});
    const auto a = last_article();
    // Reads a column of the newest article with "-" for NULL, which keeps NULL apart from an empty
    // list "[]".
    const auto text = [&](const char* column) {
      return (*a)[column].is_null() ? std::string("-") : (*a)[column].as_text();
    };
    EXPECT_EQ(text("thumb"), c.thumb);
    EXPECT_EQ(text("hidden_images"), c.hidden);
    EXPECT_EQ(text("delivery_files"), c.delivery);
  }
}

// A picture or a 3MF file the article does not take refuses the whole form:
// nothing is stored, the message names the file, the form keeps what was
// typed.
TEST_F(ArticleForm, UploadsOfAnotherKindRefuseTheForm) {
  const std::string pictures = " Bilder k\u00f6nnen PNG-, GIF-, JPG- oder WebP-Dateien sein.";
  struct Case {
    const char* what;
    std::vector<web::TestFile> files;
    std::vector<std::string> messages;
  };
  // Two of the forms also carry a good file, which must not be stored either. "RIFF" is just the
  // start of a WebP head and is not enough. In the last case the messages come with the files
  // first and the pictures after them.
  const std::vector<Case> cases = {
      {"a picture of another kind",
       {{"new_images", "skizze.bmp", "BM"}, {"new_images", "foto.png", PNG}},
       {"error: \u201eskizze.bmp\u201c wird nicht als Bild genommen." + pictures}},
      {"a JPEG named .png",
       {{"new_images", "foto.png", JPEG}},
       {"error: \u201efoto.png\u201c ist dem Inhalt nach keine PNG-Datei." + pictures}},
      {"text named .webp",
       {{"new_images", "a.webp", "RIFF"}},
       {"error: \u201ea.webp\u201c ist dem Inhalt nach keine WebP-Datei." + pictures}},
      {"text named .3mf and a picture of another kind",
       {{"new_files", "Teil.3MF", "nur Text"}, {"new_files", "a.stl", "solid"}, {"new_images", "b.gif", PNG}},
       {"error: \u201eTeil.3MF\u201c ist dem Inhalt nach keine 3MF-Datei. 3MF-Dateien sind ZIP-Archive \u2013 bitte "
        "die Datei im Slicer neu exportieren.",
        "error: \u201eb.gif\u201c ist dem Inhalt nach keine GIF-Datei." + pictures}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = post("/artikel/neu", {{"name", "Vase"}, {"price", "12,50"}}, c.files);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/artikel/neu");
    EXPECT_EQ(flashed(), c.messages);
    EXPECT_EQ(article_count(), 0);
    // Not even the parent folder may exist, so the uploads are judged before anything is written
    // to disk.
    EXPECT_FALSE(fs::exists(data_dir / "artikel"));
    const std::string page = client->get("/artikel/neu").data();
    // The redirect leads to a fresh GET of the form, so the typed values must have been kept
    // between the two requests. The price is shown as "12,50", the way it was entered.
    EXPECT_NE(page.find("value=\"Vase\""), std::string::npos);
    EXPECT_NE(page.find("value=\"12,50\""), std::string::npos);
  }
}

// A save that fails after its uploads were written leaves neither the row nor
// the files: the next article gets the same id.
TEST_F(ArticleForm, FailedNewSaveRemovesItsFolder) {
  // The trigger aborts the insert of an accessory named "Boom" and leaves others alone, which
  // makes the save fail at a late step on demand.
  db->execute(
      "CREATE TRIGGER no_boom BEFORE INSERT ON article_accessories WHEN NEW.name = 'Boom' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // Commits the trigger, as the application's own connection would not see it otherwise.
  db->commit();
  const auto r = post("/artikel/neu", {{"name", "Vase"}, {"acc_name", "Boom"}, {"acc_qty", "1"}, {"acc_price", "1"}},
                      {{"new_files", "a.stl", "solid"}, {"new_images", "a.png", PNG}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(article_count(), 0);
  EXPECT_FALSE(fs::exists(data_dir / "artikel" / "1"));
  ASSERT_EQ(post("/artikel/neu", {{"name", "Zweite"}}).status, 302);
  // Id 1 is handed out again after the rollback. A folder left behind by the failed save would now
  // pass as the files of this new article.
  EXPECT_EQ((*last_article())["id"].as_int(), 1);
  EXPECT_EQ((*last_article())["article_number"].as_int(), 1);
  EXPECT_FALSE(fs::exists(data_dir / "artikel" / "1"));
}

// Another save that holds the write lock with an uncommitted article: this
// save waits for it and then sees its SKU and its number.
TEST_F(ArticleForm, SkuCheckAndNumberWaitForAnotherSave) {
  struct Case {
    const char* what;
    std::string sku;
    std::vector<std::string> messages;
    std::int64_t articles;
  };
  // Both forms meet the same waiting save. With its SKU in other letters the form is refused and
  // one article remains; with a different SKU it is stored beside the first.
  const std::vector<Case> cases = {
      {"same SKU", "ABC", {"error: Die Shop-SKU \u201eabc\u201c hat schon ART-0001 \u201eErste\u201c."}, 1},
      {"other SKU", "xyz", {"success: Artikel wurde angelegt."}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the articles of the case before, so the other save can use number 1 again.
    db->execute("DELETE FROM articles");
    db->commit();
    // The open transaction needs a connection of its own, because `db` is used for the checks
    // afterwards.
    sql::Connection other = open_db();
    // Takes the write lock at once, so the order is settled before the client's request starts.
    other.execute("BEGIN IMMEDIATE");
    other.execute("INSERT INTO articles (kind, name, sku, article_number) VALUES ('druck', 'Erste', 'abc', 1)");
    // The request below blocks this thread until the lock is free, so the commit has to come from
    // a second one. The 300 ms give the request time to reach the lock while the article is still
    // uncommitted.
    std::thread finisher([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.commit();
    });
    const auto r = post("/artikel/neu", {{"name", "Zweite"}, {"sku", c.sku}});
    // Must run before `other` and the thread object go out of scope: destroying a thread that was
    // not joined ends the program. No ASSERT may stand between the start and this line, since it
    // would return early.
    finisher.join();
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(flashed(), c.messages);
    EXPECT_EQ(article_count(), c.articles);
    // Had the number been read before the wait, both articles would hold 1 and the distinct count
    // would be 1 instead of 2.
    EXPECT_EQ(db->scalar("SELECT COUNT(DISTINCT article_number) FROM articles").as_int(), c.articles);
  }
}

// The endpoint reads one upload and answers in JSON. Refusals also come with status 200, so a
// caller has to look at "ok". After each case, good or bad, no temporary file may be left, and at
// the end no article may exist.
TEST_F(ArticleForm, ReadingEndpointAnswersAndKeepsNothing) {
  struct Case {
    const char* what;
    std::vector<web::TestFile> files;
    json want;  // the keys compared
  };
  const std::string refusal = "Nur 3MF-Dateien enthalten Druckdaten.";
  const std::string not_zip = "3MF-Dateien sind ZIP-Archive \u2013 bitte die Datei im Slicer neu exportieren.";
  // The name is checked first, then whether the content is an archive, then whether it holds print
  // data. The ending counts in any letter case, so "KAPUTT.3MF" gets as far as the content check,
  // and the message repeats the name as it was sent. An unsliced project is marked with "project"
  // and gets its own advice.
  const std::vector<Case> cases = {
      {"no file", {}, {{"ok", false}, {"message", refusal}}},
      {"an STL name", {{"file", "model.stl", "solid"}}, {{"ok", false}, {"message", refusal}}},
      {"a text file named test.3mf",
       {{"file", "test.3mf", "nur Text"}},
       {{"ok", false}, {"message", "\u201etest.3mf\u201c ist dem Inhalt nach keine 3MF-Datei. " + not_zip}}},
      {"no archive at all",
       {{"file", "KAPUTT.3MF", fixture("invalid_corrupt_archive.3mf")}},
       {{"ok", false}, {"message", "\u201eKAPUTT.3MF\u201c ist dem Inhalt nach keine 3MF-Datei. " + not_zip}}},
      {"an archive without print data",
       {{"file", "leer.3mf", fixture("invalid_only_3dmodel_no_content_types.3mf")}},
       {{"ok", false}, {"message", "In dieser Datei stehen keine Druckdaten."}}},
      {"an unsliced project",
       {{"file", "projekt.3mf", fixture("orcaslicer_2.3.0_project_unsliced.3mf")}},
       {{"ok", false},
        {"project", true},
        {"message",
         "Projektdatei ohne Slice-Ergebnis \u2013 Druckdaten von Hand eintragen oder im Slicer die geslicte "
         "Datei (.gcode.3mf) exportieren."}}},
      {"a sliced file",
       {{"file", SLICED, fixture(SLICED)}},
       {{"ok", true}, {"name", SLICED}, {"hours", 2.15}, {"source", "slice"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = post("/artikel/druckdaten-lesen", {}, c.files);
    ASSERT_EQ(r.status, 200);
    const json answer = r.json();
    // Compares just the keys named in the table; further keys in the answer are allowed.
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(answer[key], value) << key;
    if (answer["ok"] == true) {
      EXPECT_EQ(answer["filaments"].size(), 2u);
      // Checks that the key is there, whatever its value, because this test stores no filament
      // that could match.
      EXPECT_TRUE(answer["filaments"][0].contains("fil_id"));
      ASSERT_FALSE(answer["thumbs"].empty());
      EXPECT_EQ(answer["thumbs"][0]["plate"], 1);
      const std::string url = answer["thumbs"][0]["url"];
      // The picture is embedded as base64 text, and the encoded signature of a PNG begins with
      // "iVBOR". The check therefore covers the content as well as the declared type.
      EXPECT_EQ(url.rfind("data:image/png;base64,iVBOR", 0), 0u);
      // Some base64 encoders wrap their output; the address has to stay on one line.
      EXPECT_EQ(url.find('\n'), std::string::npos);
      EXPECT_EQ(answer["thumb"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
    }
    // Runs for refused uploads as well, so each way out of the endpoint has to remove its
    // temporary file.
    EXPECT_FALSE(druckdaten_left());
  }
  EXPECT_EQ(article_count(), 0);
}

}  // namespace
