// Every preview page through the test client of a development run, the
// sample lock and the sample preview images.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/core/version.h"
#include "app/dev_playground.h"
#include "common/temp_dir.h"
#include "fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace app::dev_playground;
using Json = support::json::Value;

// An empty part counts as contained, because find then returns 0.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Nothing here checks that the file exists: a wrong name shows up as a filesystem_error from the
// fs::copy_file call that takes this path.
fs::path fixture(const std::string& name) {
  return test_common::source_dir() / "tests/fixtures/3mf" / name;
}

// Places below the data folder where the draft pages look for their sample projects.
// DraftsShowTheSampleProjectImages gets no image until place_both has filled them, so a path
// changed here has to match the one the pages use.
const char* const PROJECT_A = "kunden/K-0001/Auftrag-A-0028/Teil-30/Beispiel-A.gcode.3mf";
const char* const PROJECT_B = "kunden/K-0001/Auftrag-A-0030/Teil-34/Beispiel-B.gcode.3mf";

// The tests request pages through client and compare the HTML as text. The helpers change what the
// pages find on disk: place copies fixtures into data_dir, and images_in then counts the pictures
// that reached the page.
class Pages : public dev_playground_test::AppTest {
 protected:
  // copy_file makes no folders, so the parents are created first. overwrite_existing lets a later
  // call put another file at the same path; without it the second copy would throw.
  void place(const char* target, const std::string& fixture_name) {
    const fs::path to = data_dir / target;
    fs::create_directories(to.parent_path());
    fs::copy_file(fixture(fixture_name), to, fs::copy_options::overwrite_existing);
  }
  void place_both() {
    place(PROJECT_A, "bambustudio_2.05_p1s_2colour.gcode.3mf");
    place(PROJECT_B, "bambustudio_2.05_p1s_petgcf_slot3.gcode.3mf");
  }
  std::size_t images_in(const std::string& body) {
    std::size_t n = 0;
    // An embedded PNG starts with this prefix, so counting prefixes counts pictures. The prefix
    // cannot overlap itself, so resuming one character further on counts none twice.
    for (std::size_t at = body.find("data:image/png;base64,"); at != std::string::npos;
         at = body.find("data:image/png;base64,", at + 1))
      ++n;
    return n;
  }
};

TEST_F(Pages, ThisProgramIsTheDevelopmentRun) {
  EXPECT_TRUE(app::version::DEVELOPMENT_RUN);
}

TEST_F(Pages, EveryRouteAnswersGetOnly) {
  // The expected texts belong to a fresh test without sample projects or filaments, hence "Kein
  // Vorschaubild" and "Noch keine Filamente hinterlegt". The block page answers 423 and still
  // carries its content. The segment "Digital" shows the printed article, since just the exact
  // word "digital" picks the digital one.
  struct Case {
    const char* path;
    int status;
    const char* shows;
  } cases[] = {
      {"/dev/animationen", 200, "Animationen"},
      {"/dev/mehrere-drucker", 200, "Ender 3 OctoPi"},
      {"/dev/dashboard-drucker", 200, "P1S Werkstatt"},
      {"/dev/planung-drucker", 200, "Ender 3 OctoPi"},
      {"/dev/sperrseite", 423, "BUERO-PC"},
      {"/dev/logo-ideen", 200, "Logo-Ideen"},
      {"/dev/shop-anbindung", 200, "Shop-Anbindung"},
      {"/dev/kalkulation-entwurf", 200, "Selbstkosten"},
      {"/dev/auftrag-kalkulation", 200, "Summe"},
      {"/dev/katalog-entwurf", 200, "Kein Vorschaubild"},
      {"/dev/artikel-entwurf/Digital", 200, "Druckteil"},
      {"/dev/artikel-entwurf/digital/bearbeiten", 200, "Digitaler Artikel"},
      {"/dev/individual-kachel", 200, "Noch keine Filamente hinterlegt"},
  };
  for (const Case& c : cases) {
    const web::Response page = client->get(c.path);
    // The start of the body goes into the message, so a failure shows what the page said; substr
    // copes with a shorter body.
    EXPECT_EQ(page.status, c.status) << c.path << "\n" << page.data().substr(0, 2000);
    EXPECT_TRUE(contains(page.data(), c.shows)) << c.path;
    // 405 means the path is known but takes no POST; an unknown path would be a 404.
    EXPECT_EQ(client->post(c.path).status, 405) << c.path;
  }
}

TEST_F(Pages, PrinterPreviewsShowTheSimulatedPrinters) {
  // A positive count keeps the first printers in table order: 2 leaves the ids 2 and 3 and drops
  // the other four names.
  const std::string two = client->get("/dev/mehrere-drucker?anzahl=2").data();
  EXPECT_TRUE(contains(two, "P1S Werkstatt"));
  EXPECT_TRUE(contains(two, "A1 mini"));
  for (const char* absent : {"X1C Keller", "Voron 2.4", "Prusa MK4", "Ender 3 OctoPi"})
    EXPECT_FALSE(contains(two, absent)) << absent;
  const std::string all = client->get("/dev/mehrere-drucker").data();
  for (const char* name : {"P1S Werkstatt", "A1 mini", "X1C Keller", "Voron 2.4", "Prusa MK4", "Ender 3 OctoPi"})
    EXPECT_TRUE(contains(all, name)) << name;
  EXPECT_TRUE(contains(all, "Bambu Lab P1S · 2 AMS + AMS HT"));
  EXPECT_TRUE(contains(all, "Vorschau mit erfundenen Druckern"));
  // No status poll would replace the made-up printers by the real ones.
  EXPECT_TRUE(contains(all, "if (!true) setInterval(refresh, 5000);"));

  const std::string one = client->get("/dev/dashboard-drucker?anzahl=1").data();
  EXPECT_TRUE(contains(one, "P1S Werkstatt"));
  EXPECT_FALSE(contains(one, "weitere"));
  EXPECT_TRUE(contains(one, "Beispieldaten"));
  // A negative count drops printers from the end. Dropping six of six leaves none, and the page
  // must then show its empty state with status 200.
  const web::Response none = client->get("/dev/dashboard-drucker?anzahl=-6");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(contains(none.data(), "Noch kein Drucker eingerichtet."));

  const std::string board = client->get("/dev/planung-drucker").data();
  EXPECT_TRUE(contains(board, "Vorschau mit Beispieldaten"));
  EXPECT_TRUE(contains(board, "{\"id\": 7, \"name\": \"Ender 3 OctoPi\"}"));
  EXPECT_TRUE(contains(board, "var BLOCKS = [];"));
}

// The printers of the planning preview as its page hands them to the board.
Json board_printers(const std::string& page) {
  const std::string mark = "var PRINTERS = ";
  const std::size_t at = page.find(mark);
  // A null result fails the caller's is_array check, which ends the test before it reads any
  // fields.
  if (at == std::string::npos) return nullptr;
  const std::size_t from = at + mark.size();
  // Takes the text up to the first semicolon at a line end and leaves the semicolon out: "var
  // PRINTERS = [];" gives "[]". The list itself must not hold a semicolon followed by a line
  // break.
  return Json::parse(page.substr(from, page.find(";\n", from) - from));
}

// The search resumes one character after a match, so overlapping matches count too: "aa" is found
// twice in "aaa". The marks counted here cannot overlap.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Pages, PrinterPreviewsLeadWithTheFirstConfiguredPrinter) {
  const std::vector<std::int64_t> six = {2, 3, 4, 5, 6, 7};
  const std::vector<std::int64_t> with_configured = {1, 2, 3, 4, 5, 6, 7};
  // A missing count, 0 and a word that is no number behave alike: six simulated printers, led by a
  // configured one if there is one. A usable count shows simulated printers alone, so 9 gives six
  // ids and not seven.
  struct Case {
    const char* query;
    std::vector<std::int64_t> none_configured, configured;
  } cases[] = {
      {"", six, with_configured},
      {"?anzahl=0", six, with_configured},
      {"?anzahl=zwei", six, with_configured},
      {"?anzahl=2", {2, 3}, {2, 3}},
      {"?anzahl=9", six, six},
      {"?anzahl=-6", {}, {}},
  };
  // The database is kept between rounds, so printers add up: none, then "Zweiter", then both.
  // "Erster" is added last but has to lead in round two, which shows that the order of insertion
  // does not decide.
  for (int configured = 0; configured <= 2; ++configured) {
    if (configured == 1) add_bambu_printer("Zweiter", 2);
    if (configured == 2) add_bambu_printer("Erster", 1);
    // In round zero this is "Erster" without such a printer existing; leads is false then, so the
    // heading is expected to be missing.
    const std::string first = configured == 1 ? "Zweiter" : "Erster";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(configured) + " configured" + c.query);
      const Json printers = board_printers(client->get(std::string("/dev/planung-drucker") + c.query).data());
      ASSERT_TRUE(printers.is_array());
      std::vector<std::int64_t> ids;
      for (const Json& p : printers) ids.push_back(p["id"].get<std::int64_t>());
      EXPECT_EQ(ids, configured ? c.configured : c.none_configured);
      // Seven ids are possible only with the configured printer in front of the six simulated
      // ones, so the length tells whether it leads.
      const bool leads = configured && ids.size() == 7;
      if (leads) {
        EXPECT_EQ(printers[0]["name"], first);
      }
      // The printers page shows the configured printer by the printers page's
      // own record: its card has no sample mark.
      const std::string page = client->get(std::string("/dev/mehrere-drucker") + c.query).data();
      // With seven cards six marks are expected, because the leading card has none; in the other
      // cases the marks equal the cards.
      EXPECT_EQ(count_of(page, "<span class=\"tag\">Beispiel</span>"), leads ? ids.size() - 1 : ids.size());
      EXPECT_EQ(contains(page, "<h2>" + first), leads);
    }
  }
}

TEST_F(Pages, StartPagePreviewMarksOverdueInvoicesLikeTheStartPage) {
  db->execute("INSERT INTO customers (name) VALUES ('Anna')");
  const std::int64_t customer = db->last_insert_rowid();
  db->execute(
      "INSERT INTO invoices (invoice_number, customer_id, issue_date, due_date, status, amount, created_at) "
      "VALUES ('RE-2025-001', ?, '2025-01-01', '2025-01-15', 'offen', 10, '2025-01-01 00:00:00')",
      {customer});
  // The rows have to be committed before the request, since another connection would not see them
  // otherwise.
  db->commit();
  EXPECT_EQ(client->get("/dev/dashboard-drucker").status, 200);
  // The due date is long past, so the page request itself must have changed the stored status from
  // "offen". The table holds one invoice, so the query needs no condition.
  EXPECT_EQ(db->scalar("SELECT status FROM invoices").as_text(), "ueberfaellig");
}

TEST_F(Pages, BlockPageHidesTheOtherAddressForAnyNonEmptyOhneNetz) {
  // The value is tested for being empty and not for its meaning, so "0" hides the address just as
  // "1" does, while "?ohne_netz=" leaves it visible.
  struct Case {
    const char* query;
    bool address;
  } cases[] = {{"", true}, {"?ohne_netz=", true}, {"?ohne_netz=1", false}, {"?ohne_netz=0", false}};
  for (const Case& c : cases) {
    const web::Response page = client->get(std::string("/dev/sperrseite") + c.query);
    EXPECT_EQ(page.status, 423) << c.query;
    EXPECT_EQ(contains(page.data(), "http://192.168.178.23:5000/"), c.address) << c.query;
    EXPECT_TRUE(contains(page.data(), "vor 4 Sekunden")) << c.query;
    EXPECT_TRUE(contains(page.data(), "120 Sekunden")) << c.query;
  }
  // The record behind the page, built directly: its 120 and 4 are the numbers that the page words
  // as "120 Sekunden" and "vor 4 Sekunden".
  const Json lock = sample_lock(std::nullopt);
  EXPECT_EQ(lock["app_name"], "Norvelka");
  EXPECT_EQ(lock["stale_after"], 120);
  EXPECT_EQ(lock["heartbeat_age"], 4);
}

TEST_F(Pages, ArticleKindIsDigitalOnlyForExactlyDigital) {
  // The comparison is exact: other capitals or a trailing blank already give "druck", and so does
  // a word like "standard".
  struct Case {
    const char* segment;
    const char* kind;
  } cases[] = {{"digital", "digital"}, {"Digital", "druck"}, {"standard", "druck"},
               {"druck", "druck"},     {"DIGITAL", "druck"}, {"digital ", "druck"}};
  for (const Case& c : cases) EXPECT_EQ(article_kind(c.segment), c.kind) << c.segment;
  // Checks the same rule through the pages. digital_mark is text that must appear for the digital
  // kind and be missing otherwise, so both directions are covered.
  struct Page {
    const char* path;
    const char* digital_mark;
    bool digital;
  } pages[] = {{"/dev/artikel-entwurf/digital", "tag tag-info", true},
               {"/dev/artikel-entwurf/Digital", "tag tag-info", false},
               {"/dev/artikel-entwurf/digital/bearbeiten", "value=\"digital\" selected", true},
               {"/dev/artikel-entwurf/standard/bearbeiten", "value=\"digital\" selected", false}};
  for (const Page& p : pages) EXPECT_EQ(contains(client->get(p.path).data(), p.digital_mark), p.digital) << p.path;
}

TEST_F(Pages, DraftsShowTheSampleProjectImages) {
  // Without the project files the catalogue draft embeds no image, so the counts below come from
  // the placed files.
  EXPECT_EQ(images_in(client->get("/dev/katalog-entwurf").data()), 0u);
  place_both();
  struct Case {
    const char* path;
    std::size_t images;
  } cases[] = {
      {"/dev/katalog-entwurf", 2}, {"/dev/artikel-entwurf/druck", 2}, {"/dev/artikel-entwurf/druck/bearbeiten", 1}};
  for (const Case& c : cases) {
    const web::Response page = client->get(c.path);
    EXPECT_EQ(page.status, 200) << c.path;
    EXPECT_EQ(images_in(page.data()), c.images) << c.path;
  }
  // A project that is no sliced project gives no image, and the page still renders.
  place(PROJECT_B, "invalid_corrupt_archive.3mf");
  // The edit page had one image before. Replacing the file at PROJECT_B alone removes it, so that
  // image comes from this project and is read again for the new request.
  const web::Response page = client->get("/dev/artikel-entwurf/druck/bearbeiten");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(images_in(page.data()), 0u);
}

TEST_F(Pages, CostingTileReadsFilamentsRatesAndPricing) {
  db->execute(
      "INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) "
      "VALUES ('Polymaker', 'PETG', 'Grau', '#8E9089', 24.5)");
  app::db::set_setting(*db, "pricing_mode", "aufschlag");
  app::db::set_setting(*db, "pricing_percent", "25");
  db->commit();
  const web::Response page = client->get("/dev/individual-kachel");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.data(), "Polymaker PETG Grau"));
  // The price per kilogram must reach the page with a decimal point and no added zeros.
  EXPECT_TRUE(contains(page.data(), "data-price=\"24.5\""));
  EXPECT_TRUE(contains(page.data(), "Aufschlag 25"));
  // The stored percentage appears twice: in the visible text and as the number the page's script
  // uses.
  EXPECT_TRUE(contains(page.data(), "var MARKUP = 25"));
}

TEST(SampleBases, DataFolderThenTheDatabaseFolder) {
  // An empty data folder is left out instead of becoming an empty path. Equal folders are not
  // merged: "/daten" with "/daten/database.db" gives "/daten" twice.
  struct Case {
    const char* data_dir;
    const char* database;
    std::vector<fs::path> bases;
  } cases[] = {{"/daten", "/daten/database.db", {"/daten", "/daten"}},
               {"", "/anderswo/database.db", {"/anderswo"}},
               {"/daten", "/anderswo/database.db", {"/daten", "/anderswo"}}};
  for (const Case& c : cases) EXPECT_EQ(sample_bases(c.data_dir, c.database), c.bases) << c.data_dir;
}

TEST(SampleThumb, FirstBaseWithAnImageWins) {
  const fs::path empty = test_common::make_temp_dir("dev-thumb-empty");
  const fs::path filled = test_common::make_temp_dir("dev-thumb-filled");
  fs::create_directories(filled / "p");
  fs::copy_file(fixture("bambustudio_2.05_p1s_2colour.gcode.3mf"), filled / "p" / "x.gcode.3mf");
  // The first base lacks the file, so the search must go on to the second. The path below a base
  // is handed over in segments.
  const Json thumb = sample_thumb({empty, filled}, {"p", "x.gcode.3mf"});
  ASSERT_TRUE(thumb.is_string());
  // rfind with start 0 can match only at the beginning, so this is a check for the prefix.
  EXPECT_EQ(thumb.get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  // With no base left to try the result is null, not an empty string.
  EXPECT_TRUE(sample_thumb({empty}, {"p", "x.gcode.3mf"}).is_null());
  test_common::remove_tree(empty);
  test_common::remove_tree(filled);
}

}  // namespace
