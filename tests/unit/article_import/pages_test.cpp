// The import and export pages through the test client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <sstream>

#include "app/article_import/pages.h"
#include "app/articles/catalogue.h"
#include "app/print_data/article_files.h"
#include "app/articles/image_download.h"
#include "app/db/connection.h"
#include "common/loopback.h"
#include "common/loopback_server.h"
#include "common/parallel_posts.h"
#include "common/test_app.h"
#include "support/local_time.h"
#include "web/testing.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that the byte order mark, CR LF pairs and UTF-8 text of a shop export
// reach the upload exactly as they lie on disk. A file that cannot be opened gives an empty
// string, which then shows at the status assertion after the upload.
std::string fixture(const std::string& name) {
  std::ifstream in(test_common::fixtures_dir() / "shop-csv" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test drives the pages through the client of TestApp and then checks three places: the
// response, the database through a connection of its own, and the files below data_dir. The image
// loader and its time bound are reached through functions returning references to shared state, so
// a test may replace them and TearDown puts the saved values back; without that, a loopback loader
// or a bound of three seconds would carry over into the next test.
class ArticleImportPages : public test_common::TestApp {
 protected:
  ArticleImportPages() : TestApp("artimport-pages") {}
  // Held by pointer because it can be opened only once config.DATABASE is known, and so that
  // TearDown can close it at a chosen moment.
  std::unique_ptr<sql::Connection> db;
  app::article_import::ImageLoader saved_loader;
  std::chrono::milliseconds saved_bound{};

  void SetUp() override {
    // Must come first, since the next line reads config.DATABASE to open the second connection.
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    saved_loader = app::article_import::import_image_loader();
    saved_bound = app::article_import::import_image_bound();
  }
  void TearDown() override {
    app::article_import::import_image_loader() = saved_loader;
    app::article_import::import_image_bound() = saved_bound;
    // The test's own connection is closed before the base class takes its part down, so no handle
    // on the database is left open by then.
    db.reset();
    TestApp::TearDown();
  }
  web::Response post(const std::string& path, web::MultiDict form) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    return client->open(r);
  }
  // Sends the content as the file field of the preview form. Further fields, such as a token from
  // an earlier preview, go into the same request, which lets a test check which of the two the
  // page follows.
  web::Response upload(const std::string& name, const std::string& content, web::MultiDict form = {}) {
    web::TestRequest r;
    r.method = "POST";
    r.path = "/artikel/import/vorschau";
    r.form = std::move(form);
    r.files = {{"file", name, content, "text/csv"}};
    return client->open(r);
  }
  static bool has(const web::Response& r, const std::string& text) { return r.data().find(text) != std::string::npos; }
  // Cuts the upload's token out of the hidden field of the preview page. The searched text is 20
  // characters long, so the value starts at at + 20, and a token has 32 characters. On a page
  // without the field, such as a redirect after a refused file, the result is empty instead of an
  // exception from substr.
  static std::string token_of(const web::Response& r) {
    const auto at = r.data().find("name=\"token\" value=\"");
    return at == std::string::npos ? std::string() : r.data().substr(at + 20, 32);
  }
  // The place where the preview keeps the uploaded file until the run; the token in the form is
  // the link between the two requests.
  fs::path token_file(const std::string& token) const { return data_dir / "tmp" / ("artikelimport-" + token + ".csv"); }
  std::int64_t count() { return db->scalar("SELECT COUNT(*) FROM articles").as_int(); }
  // The run answers with a redirect, so its message can be read only from a page fetched
  // afterwards. The default is the page a successful run leads to; refusals lead to
  // /artikel/import instead.
  std::string flashed(const std::string& path = "/artikel/") { return client->get(path).data(); }
  // The run's images from a server on this machine, within the run's deadline.
  static void use_loopback_images() {
    // Keeps the signature of the real loader, so the run calls it in the same way for each
    // article. Loopback addresses have to be allowed explicitly here, as the test server listens
    // on 127.0.0.1.
    app::article_import::import_image_loader() = [](std::int64_t id, const std::vector<std::string>& urls,
                                                    std::chrono::steady_clock::time_point deadline) {
      app::articles::DownloadOptions options;
      options.allow_loopback = true;
      // Handing on the deadline is what lets the run's bound end a slow download; the test with
      // the slow hosts relies on it.
      options.deadline = deadline;
      return app::articles::download_images_to(app::articles::folder(id, app::print_data::IMAGES_FOLDER), urls,
                                               options);
    };
  }
};

TEST_F(ArticleImportPages, ShopifyTemplateImportAndExport) {
  const std::string today = support::format_local_now("%Y-%m-%d");
  auto r = client->get("/artikel/export");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.mimetype(), "text/csv");
  EXPECT_EQ(r.headers.get("Content-Disposition", ""), "attachment; filename=\"Norvelka-Artikel-" + today + ".csv\"");
  // A UTF-8 byte order mark and the column titles, ended by CR LF. With no articles stored the
  // export must equal this text exactly; after the import the same text must still open the file.
  const std::string head =
      "\xEF\xBB\xBF"
      "Art.-Nr.;Shop-SKU;Name;Art;Verkaufspreis;Text für Angebot und Rechnung;Druckzeit (h);Arbeit (min);Aktiv\r\n";
  EXPECT_EQ(r.data(), head);
  r = client->get("/artikel/");
  EXPECT_TRUE(has(r, "href=\"/artikel/import\""));
  EXPECT_TRUE(has(r, "href=\"/artikel/export\""));
  EXPECT_EQ(client->get("/artikel/import").status, 200);

  r = upload("shopify_product_template_2025_new_layout.csv", fixture("shopify_product_template_2025_new_layout.csv"));
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "<strong>Shopify</strong>"));
  EXPECT_TRUE(has(r, "2 neu"));
  // The price taken over is that of the product's first priced row, not the lowest: 14,99 although
  // the variants start at 9,99.
  EXPECT_TRUE(has(r, "Variantenpreise 9,99 – 21,99 € – übernommen: 14,99 €"));
  EXPECT_TRUE(has(r, "ab ART-0001"));
  EXPECT_TRUE(has(r, "name=\"load_images\""));
  const std::string token = token_of(r);
  ASSERT_TRUE(fs::is_regular_file(token_file(token)));

  // Each map_ field carries a column index counted from 0, and an empty value leaves the field
  // unmapped: map_sku 9 reads the tenth column. map_group 1 joins the variant rows of one product.
  // The pick values are positions in the list of products, not rows of the file, so 0 and 1 take
  // both products.
  const web::MultiDict form = {{"token", token},          {"map_name", "0"},       {"map_sku", "9"},
                               {"map_number", ""},        {"map_price", "20"},     {"map_currency", ""},
                               {"map_group", "1"},        {"map_shipping", "30"},  {"map_kind", ""},
                               {"map_status", "8"},       {"map_description", ""}, {"map_print_hours", ""},
                               {"map_labor_minutes", ""}, {"pick", "0"},           {"pick", "1"}};
  r = post("/artikel/import/ausfuehren", form);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/artikel/");
  EXPECT_TRUE(
      has(client->get("/artikel/"),
          "Import abgeschlossen: 2 Artikel angelegt. Druckdaten, Filamente und Dateien ergänzt du je Artikel."));
  const auto rows = db->query("SELECT * FROM articles ORDER BY article_number");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["article_number"].as_int(), 1);
  EXPECT_EQ(rows[0]["kind"].as_text(), "druck");
  EXPECT_EQ(rows[0]["individual"].as_int(), 0);
  EXPECT_EQ(rows[0]["price"].as_double(), 19.99);
  EXPECT_EQ(rows[0]["shop_source"].as_text(), "shopify");
  // The reference is the product's value in the group column, here the Shopify handle.
  EXPECT_EQ(rows[0]["shop_ref"].as_text(), "physical-product-the-band-t-shirt");
  // rfind with position 0 tests for a prefix; the full cell goes on with the SKUs of the other
  // variants.
  EXPECT_EQ(rows[0]["sku"].as_text().rfind("TheBandTShirt-SG, TheBandTShirt-SA, ", 0), 0u);
  // No kind column is mapped, so the kind follows from the shipping column: all rows of this
  // product say that nothing is shipped.
  EXPECT_EQ(rows[1]["kind"].as_text(), "digital");
  EXPECT_EQ(rows[1]["price"].as_double(), 14.99);
  // An unmapped field is stored as NULL, not as 0, so a missing print time stays distinguishable
  // from a print time of zero.
  EXPECT_TRUE(rows[1]["print_hours"].is_null());
  // The run removes the uploaded file, and this is what makes the repeated post further down fail
  // instead of creating the articles a second time.
  EXPECT_FALSE(fs::exists(token_file(token)));
  bool backup = false;
  for (const auto& e : fs::directory_iterator(data_dir / "backups")) {
    const std::string name = e.path().filename().string();
    // The backup's name has a part between the date and the ending that the test cannot know, so
    // start and end are compared separately.
    backup |= name.rfind("database-" + today + "_", 0) == 0 && name.find("-vor-artikelimport.db") != std::string::npos;
  }
  EXPECT_TRUE(backup);

  // The same form once more, as after a reload: the token is well formed but its file is gone, so
  // the run leads back to the import page and the count stays at 2.
  r = post("/artikel/import/ausfuehren", form);
  EXPECT_EQ(r.location(), "/artikel/import");
  EXPECT_TRUE(
      has(client->get("/artikel/import"), "Die Importdatei ist nicht mehr vorhanden – bitte noch einmal hochladen."));
  EXPECT_EQ(count(), 2);

  r = client->get("/artikel/export");
  EXPECT_EQ(r.data().rfind(head, 0), 0u);
  // The leading CR LF proves that the text starts a row. The price has a decimal comma, the three
  // empty cells are text, print time and labour, and the commas between the SKUs need no quotes
  // because the separator is a semicolon.
  EXPECT_TRUE(has(r,
                  "\r\nART-0002;HRM-EBK-PDF, HRM-EBK-AUD, HRM-EBK-KND;Digital Product The History of Rock Music;"
                  "Digital;14,99;;;;ja\r\n"));
}

TEST_F(ArticleImportPages, RefusedTokensAndFiles) {
  // No upload has happened yet in this test, so the folder has to be made by hand before a file
  // can be put into it.
  fs::create_directories(data_dir / "tmp");
  // The length is right and a file of that name really exists, so the refusal below must come from
  // the form of the token and not from a missing file.
  const std::string upper(32, 'A');
  std::ofstream(data_dir / "tmp" / ("artikelimport-" + upper + ".csv")) << "Name\nVase\n";
  // The path is 22 characters plus 10 letters, 32 in all, so a check of the length alone would let
  // it pass. The empty string stands for a form sent without a token.
  for (const std::string& token :
       {upper, std::string("../../../../etc/passwd") + std::string(10, 'a'), std::string()}) {
    // A preview request with neither a file nor an accepted token is treated as if no file had
    // been chosen, while the run below reports the missing file.
    auto r = post("/artikel/import/vorschau", {{"token", token}});
    EXPECT_EQ(r.location(), "/artikel/import") << token;
    EXPECT_TRUE(has(client->get("/artikel/import"), "Bitte eine CSV-Datei auswählen."));
    r = post("/artikel/import/ausfuehren", {{"token", token}, {"map_name", "0"}, {"pick", "0"}});
    EXPECT_EQ(r.location(), "/artikel/import");
    EXPECT_TRUE(has(client->get("/artikel/import"), "Die Importdatei ist nicht mehr vorhanden"));
  }
  EXPECT_EQ(count(), 0);

  // A refused file is not kept.
  auto r = upload("leer.csv", "Name;Preis\n;\n");
  EXPECT_EQ(r.location(), "/artikel/import");
  EXPECT_TRUE(
      has(client->get("/artikel/import"),
          "In der Datei wurden keine Artikel gefunden – erste Zeile Überschriften, darunter je Artikel eine Zeile."));
  // Each comparison yields a bool that is added as 0 or 1, so the sum is the number of kept
  // uploads.
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(data_dir / "tmp"))
    kept += e.path().filename().string().rfind("artikelimport-", 0) == 0;
  EXPECT_EQ(kept, 1u);  // only the hand-made file of the upper-case token
}

// The row limit of the shared reader names the file's number of rows.
TEST_F(ArticleImportPages, RowLimitNamesTheRows) {
  // The first two cases sit on either side of the limit. The third shows that the message gives
  // the real number of rows, not just the first number above the limit.
  const struct {
    int rows;
    const char* message;  // nullptr: the preview is shown
  } cases[] = {{5000, nullptr},
               {5001, "Die Datei hat 5001 Zeilen – höchstens 5000 auf einmal."},
               {6000, "Die Datei hat 6000 Zeilen – höchstens 5000 auf einmal."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    // The heading row does not count towards the limit: 5000 articles under it, 5001 lines in all,
    // are still accepted.
    std::string csv = "Name;Preis\n";
    for (int i = 0; i < c.rows; ++i) csv += "Vase " + std::to_string(i) + ";12\n";
    const auto r = upload("artikel.csv", csv);
    if (!c.message) {
      EXPECT_EQ(r.status, 200);
      continue;
    }
    EXPECT_EQ(r.location(), "/artikel/import");
    EXPECT_TRUE(has(client->get("/artikel/import"), c.message));
  }
  // A preview stores no articles, not even the accepted one with 5000 rows.
  EXPECT_EQ(count(), 0);
}

TEST_F(ArticleImportPages, RepeatedPreviewPicksKindsAndStaleFiles) {
  const auto tmp = data_dir / "tmp";
  fs::create_directories(tmp);
  // Both tokens have the accepted form, 32 lower-case letters, so their files differ for the
  // clean-up in nothing but their age.
  const std::string old_token(32, 'a'), day_token(32, 'c');
  std::ofstream(tmp / ("artikelimport-" + old_token + ".csv")) << "Name\nAlt\n";
  std::ofstream(tmp / ("artikelimport-" + day_token + ".csv")) << "Name\nJung\n";
  // A file with another prefix and just as old: the clean-up must leave it alone, although it lies
  // in the same folder and carries the same token.
  std::ofstream(tmp / ("kundenimport-" + old_token + ".csv")) << "fremd";
  const auto now = fs::file_time_type::clock::now();
  // The ages of 25 and 23 hours enclose the age limit. The times are set by hand, since files just
  // written would all be too young to be removed.
  fs::last_write_time(tmp / ("artikelimport-" + old_token + ".csv"), now - std::chrono::hours(25));
  fs::last_write_time(tmp / ("artikelimport-" + day_token + ".csv"), now - std::chrono::hours(23));
  fs::last_write_time(tmp / ("kundenimport-" + old_token + ".csv"), now - std::chrono::hours(25));

  const std::string csv = "Name;Preis;Art\nVase;12;Digital\nBecher;5;\nTeller;7;\n";
  // The upload sends a file and an older token together. The file wins, and the same request
  // clears away the stale upload checked below.
  auto r = upload("artikel.csv", csv, {{"token", day_token}});
  ASSERT_EQ(r.status, 200);
  const std::string token = token_of(r);
  EXPECT_NE(token, day_token);  // a new file makes a new token
  EXPECT_FALSE(fs::exists(tmp / ("artikelimport-" + old_token + ".csv")));
  EXPECT_TRUE(fs::exists(tmp / ("artikelimport-" + day_token + ".csv")));
  EXPECT_TRUE(fs::exists(tmp / ("kundenimport-" + old_token + ".csv")));
  EXPECT_TRUE(has(r, "<strong>eigene Tabelle</strong>"));
  EXPECT_TRUE(has(r, "3 neu"));

  // The user clears the name: the repeated preview keeps it cleared.
  r = post("/artikel/import/vorschau",
           {{"token", token}, {"filename", "artikel.csv"}, {"map_name", ""}, {"map_price", "1"}, {"map_kind", "2"}});
  ASSERT_EQ(r.status, 200);
  // Without a mapped name no row can become an article, so the three products that were new a
  // moment ago now count as 0.
  EXPECT_TRUE(has(r, "0 neu"));
  EXPECT_TRUE(has(r, "Kein Name"));
  // The file is stored under its token, so its original name survives a repeated preview only
  // because the form sends it along.
  EXPECT_TRUE(has(r, "artikel.csv"));
  // Without a new file the preview reads the stored one again and keeps its token, so the run can
  // follow from either preview.
  EXPECT_EQ(token_of(r), token);

  // Picks "-1" and "a" are ignored, "2" twice counts once; "standard" is no kind.
  r = post("/artikel/import/ausfuehren", {{"token", token},
                                          {"map_name", "0"},
                                          {"map_price", "1"},
                                          {"map_kind", "2"},
                                          {"pick", "-1"},
                                          {"pick", "a"},
                                          {"pick", "0"},
                                          {"pick", "2"},
                                          {"pick", "2"},
                                          {"kind_0", "individuell"},
                                          {"kind_2", "standard"},
                                          {"kind_1", "digital"}});
  EXPECT_EQ(r.location(), "/artikel/");
  EXPECT_TRUE(has(client->get("/artikel/"), "Import abgeschlossen: 2 Artikel angelegt."));
  const auto rows = db->query("SELECT name, kind, individual, article_number FROM articles ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"].as_text(), "Vase");
  // The choice kind_0 individuell beats the Digital in the file. It is stored in two columns: the
  // kind druck and the flag individual set to 1.
  EXPECT_EQ(rows[0]["kind"].as_text(), "druck");
  EXPECT_EQ(rows[0]["individual"].as_int(), 1);
  // Becher was not picked, so its kind_1 has no effect and it uses up no number: Teller, the third
  // row, gets article number 2.
  EXPECT_EQ(rows[1]["name"].as_text(), "Teller");
  // The unknown kind standard is dropped and the proposal from the file stands; its kind cell is
  // empty, which gives druck.
  EXPECT_EQ(rows[1]["kind"].as_text(), "druck");
  EXPECT_EQ(rows[1]["article_number"].as_int(), 2);

  // Nothing ticked: still a backup, the file goes, the count is 0.
  r = upload("artikel.csv", csv);
  const std::string second = token_of(r);
  r = post("/artikel/import/ausfuehren", {{"token", second}, {"map_name", "0"}});
  EXPECT_TRUE(has(client->get("/artikel/"), "Import abgeschlossen: 0 Artikel angelegt."));
  EXPECT_FALSE(fs::exists(token_file(second)));
}

// A shop export writes names and texts with character references: the
// preview and the stored article read them as the characters they stand for.
TEST_F(ArticleImportPages, CharacterReferencesOfAShopExportAreDecoded) {
  // Mixes decimal, named and hexadecimal references with real tags. The description is quoted, so
  // its own references and spaces cannot break the comma-separated row.
  const std::string csv =
      "Name,Beschreibung,Preis\n"
      "Mom&#39;s Vase,\"<p>Caf&eacute; &amp; Tee &lt;3 &#x2013; &quot;gro&szlig;&quot;</p>\",12\n";
  auto r = upload("shop.csv", csv);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Mom&#39;s Vase"));  // the apostrophe, escaped once for the page
  EXPECT_FALSE(has(r, "Mom&amp;#39;s"));
  r = post("/artikel/import/ausfuehren",
           {{"token", token_of(r)}, {"map_name", "0"}, {"map_description", "1"}, {"map_price", "2"}, {"pick", "0"}});
  EXPECT_EQ(r.location(), "/artikel/");
  const auto row = db->query_one("SELECT id, name, description FROM articles");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["name"].as_text(), "Mom's Vase");
  // The tags are taken out before the references are decoded. In the other order the decoded <
  // before the 3 would open something like a tag, and the text up to the closing </p> would be
  // lost.
  EXPECT_EQ((*row)["description"].as_text(), "Café & Tee <3 \u2013 \"groß\"");
  const std::string page = client->get("/artikel/" + std::to_string((*row)["id"].as_int())).data();
  // The stored apostrophe is escaped once for the page. An escaped ampersand in front of #39;
  // would mean that the reference itself had been stored.
  EXPECT_EQ(page.find("&amp;#39;"), std::string::npos);
  EXPECT_NE(page.find("Mom&#39;s Vase"), std::string::npos);
}

TEST_F(ArticleImportPages, FailingBackupWritesNothing) {
  auto r = upload("artikel.csv", "Name;Preis\nVase;12\n");
  const std::string token = token_of(r);
  // A plain file takes the place of the backup folder, so no backup can be written into it and the
  // run must stop before the first article.
  fs::remove_all(data_dir / "backups");
  std::ofstream(data_dir / "backups") << "kein Ordner";
  r = post("/artikel/import/ausfuehren", {{"token", token}, {"map_name", "0"}, {"pick", "0"}});
  EXPECT_EQ(r.location(), "/artikel/import");
  EXPECT_TRUE(has(client->get("/artikel/import"), "Import abgebrochen – Sicherung vorher fehlgeschlagen: "));
  EXPECT_EQ(count(), 0);
  // The upload stays after an aborted run, so the user can start it again with the same token once
  // a backup is possible.
  EXPECT_TRUE(fs::exists(token_file(token)));
}

// A double click on the run: both posts carry the same token at once; one
// run imports each article once, the other finds the file gone.
TEST_F(ArticleImportPages, TwoRunsOfOneUploadAtOnceImportOnce) {
  std::string csv = "Name;Preis\n";
  for (int i = 1; i <= 28; ++i) csv += "Artikel " + std::to_string(i) + ";" + std::to_string(i) + "\n";
  const std::string token = token_of(upload("artikel.csv", csv));
  ASSERT_FALSE(token.empty());
  web::MultiDict form = {{"token", token}, {"map_name", "0"}, {"map_price", "1"}};
  // Picks count from 0 while the names count from 1: pick 0 is Artikel 1 and pick 27 is Artikel
  // 28.
  for (int i = 0; i < 28; ++i) form.add("pick", std::to_string(i));

  const std::vector<std::string> locations =
      test_common::post_at_once(*application, "/artikel/import/ausfuehren", form, 2);

  EXPECT_EQ(count(), 28);
  // Together with the count of 28 this rules out both a repeated article and a missing one.
  EXPECT_EQ(db->scalar("SELECT COUNT(DISTINCT name) FROM articles").as_int(), 28);
  // Which of the two posts wins is open, so the answers are compared without regard to order:
  // exactly one success and one refusal.
  std::multiset<std::string> answered(std::begin(locations), std::end(locations));
  EXPECT_EQ(answered, (std::multiset<std::string>{"/artikel/", "/artikel/import"}));
  EXPECT_TRUE(db->query_one("SELECT 1 FROM notifications WHERE message = ?",
                            {"Die Importdatei ist nicht mehr vorhanden – bitte noch einmal hochladen."}));
  EXPECT_FALSE(fs::exists(token_file(token)));
  // Looks for the prefix instead of the one known name, so a leftover copy under a changed name
  // would be noticed too.
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(data_dir / "tmp"))
    left += e.path().filename().string().rfind("artikelimport-", 0) == 0;
  EXPECT_EQ(left, 0u);
}

TEST_F(ArticleImportPages, ImagesFromALoopbackServer) {
  test_support::LoopbackServer images;
  // The eight signature bytes of a PNG followed by plain text. It is no complete picture, but the
  // content check accepts it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "bild";
  images.server.Get("/a.png",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
  images.server.Get("/b.png",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
  images.server.Get("/text",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  // The header claims a PNG while the body is HTML, so only a look at the content can tell it from
  // the two good images.
  images.server.Get("/fake.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body>Kein Bild</body></html>", "image/png");
  });
  images.start();
  use_loopback_images();
  const std::string base = images.base();
  // A port on which nothing listens: the connection fails without any answer, unlike the addresses
  // on the running server that answer with a wrong type or not found.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_common::free_port()) + "/c.png";
  const std::string no_png = "„" + base + "/fake.png“ ist dem Inhalt nach keine PNG-Datei und wurde nicht gespeichert";
  struct Case {
    std::string images;  // the cells of "Bild 1;Bild 2"
    bool load;
    std::string part;
    std::optional<std::string> thumb;
  };
  // A failed address goes unmentioned when another image was loaded, unless its content was
  // refused. The number in the file name is the position of the address, not a count of successes:
  // with fake.png first, b.png is stored as shop-2.png. Without the load_images field, or with
  // empty cells, the message ends right after the count of articles.
  const std::vector<Case> cases = {
      {base + "/a.png;" + base + "/text", true, ", 1 Bild geladen.", "bild:shop-1.png"},
      {base + "/a.png;" + base + "/b.png", true, ", 2 Bilder geladen.", "bild:shop-1.png"},
      // The hosts answered: no word of a missing internet connection.
      {base + "/text;" + base + "/fehlt.png", true, ", Bilder konnten nicht geladen werden.", std::nullopt},
      {closed + ";" + closed, true, ", Bilder konnten nicht geladen werden (keine Internetverbindung?).", std::nullopt},
      // An HTML page served as a PNG is not stored, and the import says which.
      {base + "/fake.png;" + base + "/b.png", true, ", 1 Bild geladen, " + no_png + ".", "bild:shop-2.png"},
      {base + "/fake.png;", true, ", Bilder konnten nicht geladen werden, " + no_png + ".", std::nullopt},
      {base + "/a.png;", false, ".", std::nullopt},
      {";", true, ".", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.images);
    // A name of its own per case, because the articles of earlier cases stay in the database and
    // the row is looked up by name.
    const std::string name = "Vase " + std::to_string(++n);
    auto r = upload("bilder.csv", "Name;Bild 1;Bild 2\n" + name + ";" + c.images + "\n");
    ASSERT_EQ(r.status, 200);
    web::MultiDict form = {{"token", token_of(r)}, {"map_name", "0"}, {"pick", "0"}};
    // The field is sent only when loading is wanted, as a browser does with a checkbox; its
    // absence means no.
    if (c.load) form.add("load_images", "1");
    r = post("/artikel/import/ausfuehren", form);
    const std::string page = flashed();
    // Each expected part begins directly after the word angelegt and ends with the full stop, so
    // additional text about images would break the match.
    EXPECT_NE(page.find("Import abgeschlossen: 1 Artikel angelegt" + c.part), std::string::npos) << page;
    const auto row = db->query_one("SELECT id, thumb FROM articles WHERE name = ?", {name});
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["thumb"].is_null() ? std::nullopt : std::optional<std::string>((*row)["thumb"].as_text()),
              c.thumb);
    // Covers both cases with the HTML page in first place: nothing may be left on disk under the
    // name that image would have had.
    if (c.images.starts_with(base + "/fake.png"))
      EXPECT_FALSE(fs::exists(app::articles::folder_in(data_dir, (*row)["id"].as_int(), "bilder") / "shop-1.png"));
  }
}

// Image hosts that trickle: the run answers once the image phase's bound has
// passed, with the articles stored, the slow host named and the addresses
// not begun by then counted; the six workers cannot begin the last jobs.
TEST_F(ArticleImportPages, SlowImageHostsEndAtTheBoundAndAreNamed) {
  // Declared before the server, so it is destroyed after it; the handler holds a reference and may
  // still run while the server shuts down.
  std::atomic<bool> done{false};
  test_support::LoopbackServer images;
  images.server.Get("/langsam.png", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [&](std::size_t offset, httplib::DataSink& sink) {
      // Sends one byte every 200 ms up to an offset of 1000, which would take about 200 seconds.
      // The connection keeps moving all the time, so it is the overall deadline that must end it.
      // The flag lets the handler stop early once the run has answered.
      if (done || offset > 1000) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return sink.write("x", 1);
    });
  });
  images.start();
  use_loopback_images();
  // Short enough for the test, and the same figure must appear in the message as 3 Sekunden.
  // TearDown restores the old value.
  app::article_import::import_image_bound() = std::chrono::seconds(3);
  // Eight articles with one image each against six workers: six downloads hold all workers until
  // the bound passes, which leaves two that never begin.
  std::string csv = "Name;Bild 1\n";
  for (int i = 1; i <= 8; ++i) csv += "Vase " + std::to_string(i) + ";" + images.base() + "/langsam.png\n";
  auto r = upload("bilder.csv", csv);
  ASSERT_EQ(r.status, 200);
  web::MultiDict form = {{"token", token_of(r)}, {"map_name", "0"}, {"load_images", "1"}};
  for (int i = 0; i < 8; ++i) form.add("pick", std::to_string(i));
  const auto start = std::chrono::steady_clock::now();
  r = post("/artikel/import/ausfuehren", form);
  const auto took = std::chrono::steady_clock::now() - start;
  // Set directly after the run, before the checks, so that handlers still sleeping end at their
  // next turn and do not hold up the server's shutdown.
  done = true;
  EXPECT_EQ(r.location(), "/artikel/");
  // Generous: each image alone may take two minutes.
  EXPECT_LT(took, std::chrono::seconds(60));
  // The articles are stored even though not one image could be loaded.
  EXPECT_EQ(count(), 8);
  const std::string page = flashed();
  // The match stops before the number of addresses not tried; the end of that sentence is checked
  // separately below.
  EXPECT_NE(
      page.find("Import abgeschlossen: 8 Artikel angelegt, Bilder konnten nicht geladen werden, Bildserver 127.0.0.1:" +
                std::to_string(images.port()) + " hat nicht rechtzeitig geantwortet, "),
      std::string::npos)
      << page;
  EXPECT_NE(page.find(" nach 3 Sekunden nicht mehr versucht."), std::string::npos) << page;
  // The host did accept connections, so the message must not blame the internet connection.
  EXPECT_EQ(page.find("keine Internetverbindung"), std::string::npos) << page;
}

}  // namespace
