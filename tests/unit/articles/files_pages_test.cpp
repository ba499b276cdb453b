// An article's files, pictures and thumbnail through the test client:
// uploads and deletions with their messages and print-data updates, the
// headers of served files, hiding 3MF pictures, choosing and serving the
// thumbnail and the previews of 3MF files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/db/connection.h"
#include "common/test_app.h"
#include "web/testing.h"

namespace {

namespace fs = std::filesystem;

const char* const SLICED = "bambustudio_2.05_p1s_2colour.gcode.3mf";  // plate 1 only
const char* const FOUR_PLATES = "bambustudio_2.00_ams_4colour_4plates_plate1sliced.gcode.3mf";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string fixture(const std::string& name) {
  return read(test_common::fixtures_dir() / "3mf" / name);
}

// A real PNG picture of 1 x 1 pixel.
const std::string PNG = test_common::read_file(test_common::fixtures_dir() / "images" / "pixel.png");
const std::string JPEG = test_common::read_file(test_common::fixtures_dir() / "images" / "pixel.jpg");

class ArticleFiles : public test_common::TestApp {
 protected:
  ArticleFiles() : TestApp("article-files") {}

  std::unique_ptr<sql::Connection> db;

  void SetUp() override {
    TestApp::SetUp();
    db = std::make_unique<sql::Connection>(app::db::open_connection(config.DATABASE));
    // An unread picture would let the comparisons of stored and served pictures pass on nothing.
    ASSERT_EQ(PNG.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
  void TearDown() override {
    db.reset();
    TestApp::TearDown();
  }

  std::int64_t add_article(const std::string& kind = "druck", std::optional<std::string> thumb = std::nullopt) {
    db->execute("INSERT INTO articles (kind, name, thumb) VALUES (?, 'Vase', ?)",
                {kind, thumb ? sql::Value(*thumb) : sql::Value()});
    db->commit();
    return db->last_insert_rowid();
  }

  std::string base(std::int64_t id) { return "/artikel/" + std::to_string(id); }
  fs::path folder(std::int64_t id, const std::string& sub) { return data_dir / "artikel" / std::to_string(id) / sub; }

  void put(std::int64_t id, const std::string& sub, const std::string& name, const std::string& content) {
    fs::create_directories(folder(id, sub));
    std::ofstream(folder(id, sub) / name, std::ios::binary) << content;
  }

  web::Response post(const std::string& path, web::MultiDict form = {}, std::vector<web::TestFile> files = {}) {
    web::TestRequest r;
    r.method = "POST";
    r.path = path;
    r.form = std::move(form);
    r.files = std::move(files);
    return client->open(r);
  }

  std::vector<std::string> flashed() {
    std::vector<std::string> out;
    for (const sql::Row& row :
         db->query("SELECT id, category, message FROM notifications WHERE id > ? ORDER BY id", {seen_})) {
      seen_ = row["id"].as_int();
      out.push_back(row["category"].as_text() + ": " + row["message"].as_text());
    }
    return out;
  }

  std::string column(std::int64_t id, const std::string& name) {
    const sql::Value v = db->scalar("SELECT " + name + " FROM articles WHERE id = ?", {id});
    return v.is_null() ? "-" : v.as_text();
  }

 private:
  std::int64_t seen_ = 0;
};

TEST_F(ArticleFiles, FileUploadsStoreSafeNamesAndTakeNewPrintData) {
  const std::int64_t id = add_article();
  auto r =
      post(base(id) + "/dateien", {}, {{"files", "Würfel Teil 2.3MF", fixture(SLICED)}, {"files", "con.txt", "x"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), base(id) + "/bearbeiten#dateien");
  EXPECT_EQ(flashed(), (std::vector<std::string>{"success: Druckdaten aus 1 Datei: 2,15 h, 2 Filamente.",
                                                 "success: 2 Datei(en) hochgeladen."}));
  EXPECT_TRUE(fs::is_regular_file(folder(id, "dateien") / "Wurfel_Teil_2.3MF"));
  EXPECT_TRUE(fs::is_regular_file(folder(id, "dateien") / "_con.txt"));
  EXPECT_EQ(column(id, "thumb"), "3mf:Wurfel_Teil_2.3MF");
  EXPECT_EQ(column(id, "print_files"), "[\"Wurfel_Teil_2.3MF\"]");

  // The same name again replaces the file, says so and leaves the print data alone.
  db->execute("UPDATE articles SET print_hours = 9 WHERE id = ?", {id});
  db->commit();
  post(base(id) + "/dateien", {}, {{"files", "Würfel Teil 2.3MF", fixture(SLICED)}});
  EXPECT_EQ(flashed(),
            (std::vector<std::string>{"success: 1 Datei(en) hochgeladen.",
                                      "info: Ersetzt, weil der Name schon vorhanden war: Wurfel_Teil_2.3MF."}));
  EXPECT_EQ(db->scalar("SELECT print_hours FROM articles WHERE id = ?", {id}).as_double(), 9.0);

  // A further sliced file makes every sliced file count.
  post(base(id) + "/dateien", {}, {{"files", "zwei.gcode.3mf", fixture(SLICED)}});
  EXPECT_EQ(flashed().front(), "success: Druckdaten aus 2 Dateien: 4,3 h, 2 Filamente.");

  // Nothing chosen, or nothing with a usable name.
  for (const auto& files : std::vector<std::vector<web::TestFile>>{{}, {{"files", "???", "x"}}}) {
    post(base(id) + "/dateien", {}, files);
    EXPECT_EQ(flashed(), std::vector<std::string>{"error: Keine Datei ausgewählt."});
  }
  // A digital article's 3MF files are not read.
  const std::int64_t digital = add_article("digital");
  post(base(digital) + "/dateien", {}, {{"files", "a.gcode.3mf", fixture(SLICED)}});
  EXPECT_EQ(flashed(), std::vector<std::string>{"success: 1 Datei(en) hochgeladen."});
  EXPECT_EQ(column(digital, "print_files"), "-");
  EXPECT_EQ(post("/artikel/999/dateien", {}, {{"files", "a.txt", "x"}}).status, 404);
  EXPECT_FALSE(fs::exists(data_dir / "artikel" / "999"));
}

TEST_F(ArticleFiles, ServedFilesCarryTheirHeaders) {
  const std::int64_t id = add_article();
  put(id, "dateien", "bild.png", PNG);
  put(id, "dateien", "anleitung.pdf", "%PDF-1.4");
  put(id, "dateien", "teil.stl", "solid");
  put(id, "dateien", "teil.3mf", "PK");
  put(id, "dateien", "a_b.txt", "text");
  put(id, "bilder", "foto.png", PNG);
  struct Case {
    std::string path;
    std::string disposition;  // its beginning
    bool sandboxed;
  };
  const std::string f = base(id) + "/dateien/";
  const std::vector<Case> cases = {
      {f + "bild.png", "inline", true},
      {f + "bild.png?download=1", "attachment", true},
      {f + "bild.png?download=true", "inline", true},
      {f + "anleitung.pdf", "inline", false},
      {f + "teil.stl", "attachment", true},
      {f + "teil.3mf", "attachment", true},
      {f + "a/b.txt", "inline", true},
      {base(id) + "/bilder/foto.png", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = client->get(c.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Disposition", "").substr(0, c.disposition.size()), c.disposition);
    if (c.disposition.empty()) {
      EXPECT_FALSE(r.headers.get("Content-Disposition"));
    }
    EXPECT_EQ(r.headers.get("Content-Security-Policy", ""),
              c.sandboxed ? "sandbox; frame-ancestors 'none'" : "frame-ancestors 'none'");
  }
  for (const std::string& path :
       {f + "fehlt.txt", f + "..", f + "../bilder/foto.png", base(id) + "/bilder/bild.png", base(id) + "/bilder/???"})
    EXPECT_EQ(client->get(path).status, 404) << path;
}

// Pictures are taken by name and content; every other upload is refused
// with its name, and the pictures beside it are stored.
TEST_F(ArticleFiles, PictureUploadsKeepImageTypesOnly) {
  const std::string takes = " Bilder k\u00f6nnen PNG-, GIF-, JPG- oder WebP-Dateien sein.";
  const std::int64_t id = add_article();
  put(id, "bilder", "a.png", PNG);
  auto r = post(base(id) + "/bilder", {},
                {{"images", "bild.bmp", "BM"},
                 {"images", "z.JPG", "x"},
                 {"images", "C:\\Fotos\\y.jpg", PNG},
                 {"images", "日本.png", PNG},
                 {"images", "x.jpeg", JPEG}});
  EXPECT_EQ(r.location(), base(id) + "/bearbeiten#bilder");
  EXPECT_EQ(flashed(), (std::vector<std::string>{
                           "error: \u201ebild.bmp\u201c wird nicht als Bild genommen." + takes,
                           "error: \u201ez.JPG\u201c ist dem Inhalt nach keine JPG-Datei." + takes,
                           "error: \u201ey.jpg\u201c ist dem Inhalt nach keine JPG-Datei." + takes,
                           "success: 2 Bild(er) hochgeladen.",
                       }));
  EXPECT_TRUE(fs::is_regular_file(folder(id, "bilder") / "png"));
  EXPECT_TRUE(fs::is_regular_file(folder(id, "bilder") / "x.jpeg"));
  EXPECT_FALSE(fs::exists(folder(id, "bilder") / "z.JPG"));
  EXPECT_FALSE(fs::exists(folder(id, "bilder") / "bild.bmp"));
  EXPECT_FALSE(fs::exists(folder(id, "bilder") / "C_Fotos_y.jpg"));
  // The first picture by name, not the one just uploaded.
  EXPECT_EQ(column(id, "thumb"), "bild:a.png");
  post(base(id) + "/bilder", {}, {{"images", "skizze.bmp", "BM"}});
  EXPECT_EQ(flashed(), std::vector<std::string>{"error: \u201eskizze.bmp\u201c wird nicht als Bild genommen." + takes});
  post(base(id) + "/bilder", {}, {});
  EXPECT_EQ(flashed(), std::vector<std::string>{"error: Bitte ein Bild wählen (JPG, PNG oder WebP)."});
}

// A file named .3mf is read for print data and pictures: one that is no ZIP
// archive is refused with its name; the other files are stored.
TEST_F(ArticleFiles, FileNamed3mfMustBeAnArchive) {
  const std::int64_t id = add_article("druck");
  post(base(id) + "/dateien", {},
       {{"files", "Teil.3mf", "nur Text"}, {"files", "teil.stl", "solid"}, {"files", "b.gcode.3mf", fixture(SLICED)}});
  EXPECT_EQ(flashed(), (std::vector<std::string>{"success: Druckdaten aus 1 Datei: 2,15 h, 2 Filamente.",
                                                 "error: \u201eTeil.3mf\u201c ist dem Inhalt nach keine 3MF-Datei. "
                                                 "3MF-Dateien sind ZIP-Archive \u2013 bitte die Datei im Slicer neu "
                                                 "exportieren.",
                                                 "success: 2 Datei(en) hochgeladen."}));
  EXPECT_FALSE(fs::exists(folder(id, "dateien") / "Teil.3mf"));
  EXPECT_TRUE(fs::is_regular_file(folder(id, "dateien") / "teil.stl"));
  EXPECT_TRUE(fs::is_regular_file(folder(id, "dateien") / "b.gcode.3mf"));
}

TEST_F(ArticleFiles, DeletionsResetTheThumbnailAndRecountPrintData) {
  const std::int64_t id = add_article("druck", "3mf:teil.3mf|2");
  put(id, "dateien", "teil.3mf", fixture(FOUR_PLATES));
  put(id, "dateien", "b.gcode.3mf", fixture(SLICED));
  put(id, "dateien", "c.gcode.3mf", fixture(SLICED));
  put(id, "dateien", "notiz.txt", "x");
  db->execute("UPDATE articles SET print_files = '[\"c.gcode.3mf\"]', hidden_images = '[\"b.gcode.3mf\"]' WHERE id = ?",
              {id});
  db->commit();

  // The thumbnail's file goes: the automatic choice skips the hidden picture.
  auto r = post(base(id) + "/dateien/teil.3mf/loeschen");
  EXPECT_EQ(r.location(), base(id) + "/bearbeiten#dateien");
  EXPECT_EQ(flashed(), std::vector<std::string>{"success: \u201eteil.3mf\u201c wurde gelöscht."});
  EXPECT_EQ(column(id, "thumb"), "3mf:c.gcode.3mf");
  EXPECT_FALSE(fs::exists(folder(id, "dateien") / "teil.3mf"));

  // A counted file goes: every remaining sliced file counts.
  post(base(id) + "/dateien/c.gcode.3mf/loeschen");
  EXPECT_EQ(flashed(), std::vector<std::string>{
                           "success: \u201ec.gcode.3mf\u201c wurde gelöscht. Druckdaten wurden neu berechnet."});
  EXPECT_EQ(column(id, "print_files"), "[\"b.gcode.3mf\"]");
  EXPECT_EQ(column(id, "thumb"), "-");  // its only remaining picture is hidden

  // A missing file: no message, no change.
  post(base(id) + "/dateien/fehlt.txt/loeschen");
  EXPECT_TRUE(flashed().empty());

  // Pictures: the thumbnail's picture moves on to the next one, silently.
  put(id, "bilder", "a.png", PNG);
  put(id, "bilder", "b.png", PNG);
  db->execute("UPDATE articles SET thumb = 'bild:a.png' WHERE id = ?", {id});
  db->commit();
  r = post(base(id) + "/bilder/a.png/loeschen");
  EXPECT_EQ(r.location(), base(id) + "/bearbeiten#bilder");
  EXPECT_EQ(column(id, "thumb"), "bild:b.png");
  post(base(id) + "/bilder/b.png/loeschen");
  EXPECT_EQ(column(id, "thumb"), "-");
  EXPECT_TRUE(fs::is_directory(folder(id, "bilder")));
  EXPECT_TRUE(flashed().empty());

  // A folder that outlived its article: the file goes, the answer is the redirect.
  db->execute("DELETE FROM articles WHERE id = ?", {id});
  db->commit();
  r = post(base(id) + "/dateien/notiz.txt/loeschen");
  EXPECT_EQ(r.status, 302);
  EXPECT_FALSE(fs::exists(folder(id, "dateien") / "notiz.txt"));
}

TEST_F(ArticleFiles, ThumbnailLifecycle) {
  const std::int64_t id = add_article();
  const std::string thumb_url = base(id) + "/miniatur";
  EXPECT_EQ(client->get(thumb_url).status, 404);

  // Upload: the first 3MF file with a picture becomes the thumbnail.
  post(base(id) + "/dateien", {}, {{"files", "halter.3mf", fixture(FOUR_PLATES)}, {"files", "kaputt.3mf", "kein zip"}});
  EXPECT_EQ(column(id, "thumb"), "3mf:halter.3mf");
  auto r = client->get(thumb_url);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.mimetype(), "image/png");
  EXPECT_EQ(r.headers.get("Cache-Control", ""), "max-age=60");

  // Hiding the thumbnail's picture moves it to the next visible one;
  // keys are stored sorted.
  post(base(id) + "/3mf-bild", {{"key", "halter.3mf|3"}});
  EXPECT_EQ(column(id, "thumb"), "3mf:halter.3mf");
  post(base(id) + "/3mf-bild", {{"key", "halter.3mf"}});
  EXPECT_EQ(column(id, "hidden_images"), "[\"halter.3mf\", \"halter.3mf|3\"]");
  EXPECT_EQ(column(id, "thumb"), "3mf:halter.3mf|2");
  // Only the upload's messages: its print data, the refused file, the count.
  const std::vector<std::string> upload_messages = flashed();
  ASSERT_EQ(upload_messages.size(), 3u);
  EXPECT_EQ(upload_messages[1].rfind("error: \u201ekaputt.3mf\u201c ist dem Inhalt nach keine 3MF-Datei.", 0), 0u);
  EXPECT_FALSE(fs::exists(folder(id, "dateien") / "kaputt.3mf"));

  // "alle_zeigen" wins over a key and keeps the thumbnail.
  r = post(base(id) + "/3mf-bild", {{"alle_zeigen", "1"}, {"key", "halter.3mf|4"}});
  EXPECT_EQ(r.location(), base(id) + "/bearbeiten#bilder");
  EXPECT_EQ(column(id, "hidden_images"), "-");
  EXPECT_EQ(column(id, "thumb"), "3mf:halter.3mf|2");

  // Choosing: other kinds are ignored; the bare word is stored and means none.
  post(base(id) + "/miniatur", {{"thumb", "foo:bar"}});
  EXPECT_EQ(column(id, "thumb"), "3mf:halter.3mf|2");
  post(base(id) + "/miniatur", {{"thumb", "3mf"}});
  EXPECT_EQ(column(id, "thumb"), "3mf");
  EXPECT_EQ(client->get(thumb_url).status, 404);
  post(base(id) + "/miniatur", {{"thumb", "bild:Front.jpg"}});
  EXPECT_EQ(client->get(thumb_url).status, 404);  // no fallback to the 3MF pictures
  put(id, "bilder", "Front.jpg", "jpeg");
  r = client->get(thumb_url);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.mimetype(), "image/jpeg");
  EXPECT_EQ(r.headers.get("Cache-Control", ""), "max-age=60");
  EXPECT_EQ(r.headers.get("Content-Security-Policy", ""), "sandbox; frame-ancestors 'none'");
  put(id, "bilder", "skizze.xyz", "?");
  post(base(id) + "/miniatur", {{"thumb", "bild:skizze.xyz"}});
  EXPECT_EQ(client->get(thumb_url).mimetype(), "image/png");

  // A plate the file lacks: the thumbnail serves the preview, the preview address does not.
  put(id, "dateien", "einfach.3mf", fixture(SLICED));
  post(base(id) + "/miniatur", {{"thumb", "3mf:einfach.3mf|3"}});
  EXPECT_EQ(client->get(thumb_url).data(), client->get(base(id) + "/3mf-vorschau/einfach.3mf").data());

  struct Preview {
    std::string query;
    int status;
    std::string same_as;  // the plate picture it must equal; empty: the file's preview
  };
  const std::string plate2 = client->get(base(id) + "/3mf-vorschau/halter.3mf?platte=2").data();
  EXPECT_NE(plate2, client->get(base(id) + "/3mf-vorschau/halter.3mf").data());
  for (const Preview& p : std::vector<Preview>{{"", 200, ""},
                                               {"?platte=0", 200, ""},
                                               {"?platte=abc", 200, ""},
                                               {"?platte=2", 200, "2"},
                                               {"?platte=9", 404, ""}}) {
    SCOPED_TRACE(p.query);
    const auto answer = client->get(base(id) + "/3mf-vorschau/halter.3mf" + p.query);
    ASSERT_EQ(answer.status, p.status);
    if (p.status != 200) continue;
    EXPECT_EQ(answer.headers.get("Cache-Control", ""), "max-age=60");
    if (p.same_as.empty())
      EXPECT_NE(answer.data(), plate2);
    else
      EXPECT_EQ(answer.data(), plate2);
  }
  EXPECT_EQ(client->get(base(id) + "/3mf-vorschau/einfach.3mf?platte=3").status, 404);
  EXPECT_EQ(client->get(base(id) + "/3mf-vorschau/kaputt.3mf").status, 404);
  EXPECT_EQ(client->get(base(id) + "/3mf-vorschau/fehlt.3mf").status, 404);

  EXPECT_EQ(client->get("/artikel/999/miniatur").status, 404);
  EXPECT_EQ(post("/artikel/999/3mf-bild", {{"key", "a"}}).status, 404);
  EXPECT_EQ(post("/artikel/999/miniatur", {{"thumb", "bild:a.png"}}).status, 404);
}

// The road the shop takes: a new article with its files, the edit page's
// upload, the download and the deletion.
TEST_F(ArticleFiles, NewArticleThroughToItsFiles) {
  ASSERT_EQ(post("/artikel/neu", {{"name", "Vase"}, {"sku", "abc"}, {"price", "12,50"}},
                 {{"new_files", SLICED, fixture(SLICED)},
                  {"new_files", "Anleitung.pdf", "%PDF"},
                  {"new_images", "foto.png", PNG}})
                .status,
            302);
  const std::int64_t id = db->scalar("SELECT MAX(id) FROM articles").as_int();
  const auto thumb = client->get(base(id) + "/miniatur");
  ASSERT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.data(), PNG);

  auto edit = client->get(base(id) + "/bearbeiten");
  ASSERT_EQ(edit.status, 200);
  for (const std::string text : {"id=\"dateien\"", "id=\"bilder\"", "name=\"files\"", "name=\"images\"",
                                 "/3mf-vorschau/", "name=\"key\"", "name=\"thumb\"", "Anleitung.pdf"})
    EXPECT_NE(edit.data().find(text), std::string::npos) << text;

  post(base(id) + "/dateien", {}, {{"files", "Würfel Teil 2.3MF", fixture(SLICED)}});
  EXPECT_EQ(flashed().back(), "success: 1 Datei(en) hochgeladen.");
  const auto download = client->get(base(id) + "/dateien/Wurfel_Teil_2.3MF");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.headers.get("Content-Disposition", "").rfind("attachment", 0), 0u);
  EXPECT_EQ(download.headers.get("Content-Security-Policy", ""), "sandbox; frame-ancestors 'none'");
  post(base(id) + "/dateien/Wurfel_Teil_2.3MF/loeschen");
  EXPECT_EQ(flashed().back(),
            "success: \u201eWurfel_Teil_2.3MF\u201c wurde gelöscht. Druckdaten wurden neu berechnet.");
  EXPECT_FALSE(fs::exists(folder(id, "dateien") / "Wurfel_Teil_2.3MF"));
  // The edit page keeps its back target through the actions.
  web::TestRequest r;
  r.method = "POST";
  r.path = base(id) + "/3mf-bild";
  r.form = {{"alle_zeigen", "1"}};
  r.headers.set("Referer", "http://localhost" + base(id) + "/bearbeiten?back=/auftraege/7");
  EXPECT_EQ(client->open(r).location(), base(id) + "/bearbeiten?back=%2Fauftraege%2F7#bilder");
}

}  // namespace
