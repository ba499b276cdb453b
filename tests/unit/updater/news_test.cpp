// The release notes: reading the file, ranges, headlines, grouping the
// manifest's lines, and the notice at the first start of a newer version.
#include <gtest/gtest.h>

#include "app/core/version.h"
#include "app/updater/updater.h"
#include "common/temp_dir.h"
#include "state_support.h"

namespace {

namespace up = app::updater;
namespace fs = std::filesystem;
using updater_test::Json;

// Flattens parsed entries into one string, so a single comparison covers versions, dates, and the
// order of sections and items. A version 1.0 without a date, with section A holding item a,
// becomes "[1.0 {A: a;}]". A version without sections becomes "[1.0]", and no entries at all give
// an empty string.
std::string shape(const std::vector<up::VersionEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += "[" + e.version + (e.date.empty() ? "" : " " + e.date);
    for (const auto& s : e.sections) {
      out += " {" + s.title + ":";
      for (const auto& i : s.items) out += " " + i + ";";
      out += "}";
    }
    out += "]";
  }
  return out;
}

// A date is taken over only after an en dash, a middle dot or a hyphen, and with a four-digit
// year. With parentheses, an em dash or "01.03.25" the version still counts and only the date is
// dropped. "## 7", "## v1.86.0" and a heading without the space open no version, so their items
// vanish. After an open version such a heading does not close it: with "- a", "## 7", "- b" both
// items land in 1.86.0.
TEST(ReleaseNotes, Headings) {
  struct Case {
    const char* text;
    const char* shape;
  } cases[] = {
      {"## 1.86.0 – 01.03.2025\n- a", "[1.86.0 01.03.2025 {Änderungen: a;}]"},
      {"## 1.86.0 · 1.3.2025\n- a", "[1.86.0 1.3.2025 {Änderungen: a;}]"},
      {"## 1.86.0 - 01.03.2025\n- a", "[1.86.0 01.03.2025 {Änderungen: a;}]"},
      {"## 1.86.0\n- a", "[1.86.0 {Änderungen: a;}]"},
      {"## 1.86.0 (01.03.2025)\n- a", "[1.86.0 {Änderungen: a;}]"},
      {"## 1.86.0 — 01.03.2025\n- a", "[1.86.0 {Änderungen: a;}]"},
      {"## 1.86.0 – 01.03.25\n- a", "[1.86.0 {Änderungen: a;}]"},
      {"## 1.2.3.4.5\n- a", "[1.2.3.4.5 {Änderungen: a;}]"},
      {"## 7\n- a", ""},
      {"## v1.86.0\n- a", ""},
      {"##1.86.0\n- a", ""},
      {"### 1.86.0\n- a", ""},
      {"## 1.86.0\n## Hinweis\n- a", "[1.86.0 {Änderungen: a;}]"},
      {"## 1.86.0\n- a\n## 7\n- b", "[1.86.0 {Änderungen: a; b;}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(up::parse_changelog(c.text)), c.shape) << c.text;
}

// Sections come out in a fixed order, not in file order: "Fehler behoben" stands first in the
// first text but follows "Neue Funktionen" in the result. Titles outside the known set come after
// the known ones, and items without a heading go to "Änderungen". A section without items is
// dropped, while a version without items stays as "[1.0]". Neither a repeated title nor a repeated
// version is merged.
TEST(ReleaseNotes, SectionsAndItems) {
  // Of the line forms tried here only "- " followed by text makes an item, and spaces before it
  // are allowed. A continuation line is not joined to the item above it, and items before the
  // first version heading are dropped. A lone carriage return, a form feed and U+2028 (the bytes
  // e2 80 a8) end a line just like a newline.
  struct Case {
    const char* text;
    const char* shape;
  } cases[] = {
      {"## 1.0\n- frei\n### Fehler behoben\n- f\n### Neue Funktionen\n- n",
       "[1.0 {Neue Funktionen: n;} {Fehler behoben: f;} {Änderungen: frei;}]"},
      {"## 1.0\n### Eigenes\n- e\n- x\n### Rechtliches\n- r", "[1.0 {Rechtliches: r;} {Eigenes: e; x;}]"},
      {"## 1.0\n### Leer\n### Sicherheit\n- s", "[1.0 {Sicherheit: s;}]"},
      {"## 1.0\n", "[1.0]"},
      {"## 1.0\n### A\n- a\n### A\n- b", "[1.0 {A: a;} {A: b;}]"},
      {"## 1.0\n   - eingerückt\n* stern\n– strich\n-ohne\n  Fortsetzung\n- \n#### tief\n# Titel",
       "[1.0 {Änderungen: eingerückt;}]"},
      {"- davor\n### Fehler behoben\n- auch davor\n## 1.0\n- a", "[1.0 {Änderungen: a;}]"},
      {"## 1.0\r\n- a\r- b\x0c- c\xe2\x80\xa8- d", "[1.0 {Änderungen: a; b; c; d;}]"},
      {"## 1.0\n- a\n## 1.0\n- b", "[1.0 {Änderungen: a;}][1.0 {Änderungen: b;}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(up::parse_changelog(c.text)), c.shape) << c.text;
}

class NewsFile : public ::testing::Test {
 protected:
  test_common::TempDir dir{"updater-news"};
  fs::path file() { return dir.path() / "neuigkeiten.md"; }
  // The fixture is built anew for each test, so a test may overwrite the file without disturbing
  // the others. In 1.86.0 "Fehler behoben" stands before "Neue Funktionen" on purpose: file order
  // and the expected headline order differ.
  void SetUp() override {
    test_common::write_file(
        file(),
        "# Neuigkeiten\n## 1.87.0\n### Sicherheit\n- s\n## 1.86.0 · 18.12.2026\n### Fehler behoben\n- f\n"
        "### Neue Funktionen\n- n\n## 1.85.0\n### Verbesserungen\n- v\n- w\n");
  }
  // Keeps only the version texts of a range, in the order news_between returns them.
  std::vector<std::string> versions(std::string_view since, std::string_view upto) {
    std::vector<std::string> out;
    for (const auto& e : up::news_between(since, upto, file())) out.push_back(e.version);
    return out;
  }
};

TEST_F(NewsFile, RangesHeadlinesAndOneVersion) {
  using V = std::vector<std::string>;
  // The lower bound is exclusive and the upper one inclusive: 1.85.0 itself is left out, 1.86.0 is
  // in, 1.87.0 lies above.
  EXPECT_EQ(versions("1.85.0", "1.86.0"), V{"1.86.0"});
  // An empty lower bound means no lower limit. The extra parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(versions("", "1.86.0"), (V{"1.86.0", "1.85.0"}));
  // Ranges compare versions by value: "1.86" equals "1.86.0", so nothing lies between them.
  EXPECT_EQ(versions("1.86", "1.86.0"), V{});
  // An unreadable lower bound yields nothing, whereas an unreadable upper bound, in the next
  // check, removes the upper limit.
  EXPECT_EQ(versions("kaputt", "1.86.0"), V{});
  EXPECT_EQ(versions("", "kaputt"), (V{"1.87.0", "1.86.0", "1.85.0"}));
  EXPECT_EQ(up::headlines("1.85.0", "1.86.0", file()), (V{"Neue Funktionen", "Fehler behoben"}));
  // Over several versions each title appears once, in the fixed section order and not by version.
  EXPECT_EQ(up::headlines("", "1.87.0", file()),
            (V{"Neue Funktionen", "Verbesserungen", "Fehler behoben", "Sicherheit"}));
  EXPECT_EQ(up::news_for("1.85.0", file()), (V{"v", "w"}));
  // The lookup of a single version goes by its text, unlike the ranges: "1.85" does not find the
  // heading "1.85.0".
  EXPECT_EQ(up::news_for("1.85", file()), V{});
}

TEST_F(NewsFile, MissingFileIsEmptyAndAFileThatIsNotUtf8Fails) {
  EXPECT_TRUE(up::changelog(dir.path() / "fehlt.md").empty());
  // A directory in place of the file counts as missing too and does not throw.
  EXPECT_TRUE(up::changelog(dir.path()).empty());
  // The byte ff cannot occur in valid UTF-8.
  test_common::write_file(file(), "## 1.0\n- \xff\n");
  EXPECT_THROW(up::changelog(file()), std::runtime_error);
}

// Ties the version constant to the shipped notes. Raising APP_VERSION needs a heading with exactly
// that version text and at least one item below it, or this test fails.
TEST(ReleaseNotes, TheShippedFileHasThisVersionsNotes) {
  const auto items = up::news_for(app::version::APP_VERSION, test_common::source_dir() / "app" / "neuigkeiten.md");
  EXPECT_FALSE(items.empty());
  const auto titles =
      up::headlines("1.85.0", app::version::APP_VERSION, test_common::source_dir() / "app" / "neuigkeiten.md");
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Neue Funktionen"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Fehler behoben"), titles.end());
}

// A line goes to a section only if it starts with a known title, a colon and a space, followed by
// some text. A missing space, other case or a leading space sends the whole line, trimmed, to
// "Änderungen", and "Änderungen: d" keeps its prefix there. Values that are not strings and blank
// lines are dropped.
TEST(ReleaseNotes, GroupingTheManifestsLines) {
  struct Case {
    Json lines;
    Json groups;
  } cases[] = {
      {Json::array(), Json::array()},
      {{"Fehler behoben: a", "Neue Funktionen: b", "c"},
       Json::parse(R"([{"title": "Neue Funktionen", "items": ["b"]}, {"title": "Fehler behoben", "items": ["a"]},
           {"title": "Änderungen", "items": ["c"]}])")},
      {{"Fehler behoben:a", "fehler behoben: b", "Fehler behoben:  ", "Änderungen: d", " Fehler behoben: e"},
       Json::parse(
           R"([{"title": "Änderungen", "items": ["Fehler behoben:a", "fehler behoben: b", "Fehler behoben:", "Änderungen: d",
            "Fehler behoben: e"]}])")},
      {{1, "  ", nullptr, "Sicherheit:  x "}, Json::parse(R"([{"title": "Sicherheit", "items": ["x"]}])")},
  };
  for (const auto& c : cases) EXPECT_EQ(up::sections_json(up::group_news(c.lines)), Json(c.groups)) << c.lines.dump();
}

class FirstStart : public updater_test::UpdaterApp {
 protected:
  fs::path news() { return test_common::source_dir() / "app" / "neuigkeiten.md"; }
  // Plays one program start. The context is created before get_db() and lives until note_started()
  // has returned.
  void start() {
    web::AppContext ctx(*application);
    up::note_started(app::db::get_db(), news());
  }
};

// A notice needs a stored version that is readable and older than the running one. Missing, empty,
// equal ("1.86" too), newer and unreadable values stay silent, yet each of them is replaced by
// 1.86.0.
TEST_F(FirstStart, NoticeOnlyAfterAnUpdateToANewerVersion) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> notices;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"1.86.0", {}},
      {"1.86", {}},
      {"1.87.0", {}},
      {"kaputt", {}},
      {"1.85.0",
       {"success|Norvelka wurde auf 1.86.0 aktualisiert: Neue Funktionen · Fehler behoben · "
        "Sicherheit.|/einstellungen/neuigkeiten?seit=1.85.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<missing>"));
    // All rows share one database, so the notices and the stored version of the row before must go
    // first.
    sql::Connection db = open_db();
    db.execute("DELETE FROM notifications");
    // The key is written out here but read back through up::KEY_SEEN below, so the two must stay
    // the same text.
    db.execute("DELETE FROM settings WHERE key = 'update_seen_version'");
    // No value leaves the row out altogether, which is a different case from storing an empty
    // text.
    if (c.stored) db.execute("INSERT INTO settings (key, value) VALUES ('update_seen_version', ?)", {*c.stored});
    // notices() and setting() read through connections of their own, so the changes must be
    // committed before them.
    db.commit();
    start();
    EXPECT_EQ(notices(), c.notices);
    EXPECT_EQ(setting(up::KEY_SEEN), "1.86.0");
    start();  // a second start of the same version writes nothing
    EXPECT_EQ(notices(), c.notices);
  }
}

TEST_F(FirstStart, WithoutReleaseNotesTheNoticeHasNoCategories) {
  store(up::KEY_SEEN, "1.85.0");
  web::AppContext ctx(*application);
  // A missing file gives an empty changelog, so the notice loses its list of categories but keeps
  // its text and link.
  up::note_started(app::db::get_db(), data_dir / "fehlt.md");
  EXPECT_EQ(notices(), std::vector<std::string>{
                           "success|Norvelka wurde auf 1.86.0 aktualisiert.|/einstellungen/neuigkeiten?seit=1.85.0"});
}

}  // namespace
