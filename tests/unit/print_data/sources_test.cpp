// Form-ready print data of one file, merged print data of several files and
// the article's sliced files.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/print_data/sources.h"
#include "print_data_test_support.h"
#include "sql/connection.h"
#include "support/json.h"

namespace {

namespace fs = std::filesystem;
using app::print_data::fil_key;
using app::print_data::merge_print_data;
using app::print_data::PrintData;
using app::print_data::PrintPlate;
using app::print_data::PrintSlot;

// An absent type or colour is a case of its own here, apart from an empty string, hence the
// optionals. The views point at string literals, which outlive the parameterised tests.
struct KeyCase {
  std::optional<std::string_view> typ, hex;
  const char* key;
};

class FilKey : public ::testing::TestWithParam<KeyCase> {};

// fil_key joins type and colour with '|'. Both parts are trimmed and lower-cased, and the colour
// is cut to seven characters, which drops the alpha digits of "#FF8800FF" and leaves "#ff8800".
TEST_P(FilKey, Table) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(fil_key(c.typ, c.hex), c.key);
}

// The less obvious rows: two absent values still give the bare separator "|". A colour without '#'
// is cut to seven characters as well, so "FFFFFFFF" keeps one digit more than a colour has and
// becomes "fffffff". The last row shows that the cut counts characters and not bytes: '#' and six
// of the seven two-byte letters stay, and they are lower-cased although they are not ASCII.
INSTANTIATE_TEST_SUITE_P(Table, FilKey,
                         ::testing::Values(KeyCase{"PLA", "#FF8800FF", "pla|#ff8800"},
                                           KeyCase{std::nullopt, std::nullopt, "|"},
                                           KeyCase{" PLA ", " #FFFFFF ", "pla|#ffffff"},
                                           KeyCase{"pla", "#ffffffff", "pla|#ffffff"},
                                           KeyCase{"PLA", "FFFFFFFF", "pla|fffffff"},
                                           KeyCase{"PETG", "#\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84",
                                                   "petg|#\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"}));

// Builds a slot whose id equals its number. Profile, parent and vendor stay unset, so a test that
// needs them assigns them afterwards.
PrintSlot slot(std::int64_t n, const char* type, const char* hex, std::optional<double> grams,
               std::optional<std::string> usage = std::nullopt) {
  PrintSlot s;
  s.slot = n;
  s.id = n;
  // A null pointer has to become nullopt before a std::string is made from it, because
  // constructing a string from null is undefined.
  s.type = type ? std::optional<std::string>(type) : std::nullopt;
  s.hex = hex ? std::optional<std::string>(hex) : std::nullopt;
  s.grams = grams;
  s.has_profile = true;
  s.usage = std::move(usage);
  return s;
}

// The source "slice" is what lets merge_print_data count the data; OnlySlicedDataCounts overwrites
// it to get data that is left out.
PrintData sliced(std::optional<double> hours, std::vector<PrintSlot> slots, std::vector<PrintPlate> plates = {}) {
  PrintData d;
  d.hours = hours;
  d.filaments = std::move(slots);
  d.plates = std::move(plates);
  d.source = "slice";
  return d;
}

// " pla " with "#ffffffff" and "PLA" with "#FFFFFF" share the key "pla|#ffffff" and fall into one
// filament, while "#FFFFFE" differs in one digit and stays separate. EXPECT_EQ compares doubles
// exactly, so the sums must come out rounded: 1.1 + 2.2 as 3.3 and 10.1 + 20.2 as 30.3.
TEST(Merge, SlotsOfOneKeyMerge) {
  const auto m = merge_print_data(
      {{"a.3mf", sliced(1.1, {slot(1, "PLA", "#FFFFFF", 10.1, "A, B")}, {{1, 1.1, 10.1}})},
       {"b.3mf", sliced(2.2, {slot(1, " pla ", "#ffffffff", 20.2, "B, C"), slot(2, "PLA", "#FFFFFE", 1.0)},
                        {{1, 2.0, 20.2}, {2, 0.2, 1.0}})}});
  EXPECT_EQ(m.hours, 3.3);  // not 3.3000000000000003
  ASSERT_EQ(m.filaments.size(), 2u);
  EXPECT_EQ(m.filaments[0].key, "pla|#ffffff");
  EXPECT_EQ(m.filaments[0].type, "PLA");  // the label of the first file
  EXPECT_EQ(m.filaments[0].hex, "#FFFFFF");
  EXPECT_EQ(m.filaments[0].grams, 30.3);
  // The usages are joined as a set in order of first appearance: "A, B" and "B, C" share B, which
  // is listed once.
  EXPECT_EQ(m.filaments[0].usage, "A, B, C");
  EXPECT_EQ(m.filaments[0].slot, 1);
  EXPECT_EQ(m.filaments[1].key, "pla|#fffffe");
  EXPECT_EQ(m.filaments[1].usage, std::nullopt);
  EXPECT_EQ(m.filaments[1].slot, 2);
  // Plates are listed one after the other and not merged. They keep the number from their own
  // file, so plate 1 occurs twice here and the file name tells the two apart.
  ASSERT_EQ(m.plates.size(), 3u);
  EXPECT_EQ(m.plates[0].file, "a.3mf");
  EXPECT_EQ(m.plates[1].file, "b.3mf");
  EXPECT_EQ(m.plates[2].file, "b.3mf");
  EXPECT_EQ(m.plates[2].plate.plate, 2);
  // The whole text is compared, so the order of the keys and the number format (2.0, not 2) are
  // fixed as well. A filament without usage still has the key, with null as its value.
  EXPECT_EQ(support::json::dumps(app::print_data::to_json(m)),
            "{\"hours\": 3.3, \"plates\": [{\"plate\": 1, \"hours\": 1.1, \"grams\": 10.1, \"file\": \"a.3mf\"}, "
            "{\"plate\": 1, \"hours\": 2.0, \"grams\": 20.2, \"file\": \"b.3mf\"}, {\"plate\": 2, \"hours\": 0.2, "
            "\"grams\": 1.0, \"file\": \"b.3mf\"}], \"filaments\": [{\"key\": \"pla|#ffffff\", \"type\": \"PLA\", "
            "\"hex\": \"#FFFFFF\", \"grams\": 30.3, \"usage\": \"A, B, C\", \"slot\": 1}, {\"key\": \"pla|#fffffe\", "
            "\"type\": \"PLA\", \"hex\": \"#FFFFFE\", \"grams\": 1.0, \"usage\": null, \"slot\": 2}]}");
}

// Slots of one key with gaps in their data. File a has no usage, b brings X, c an empty text that
// adds no entry, and d "Y, X", of which just Y is new. The result is "X, Y", with X first because
// file b comes before d.
TEST(Merge, UsageOfLaterFilesAndSlotsWithoutGrams) {
  const auto m = merge_print_data({{"a", sliced(1.0, {slot(1, "PLA", "#000000", std::nullopt)})},
                                   {"b", sliced(1.0, {slot(1, "PLA", "#000000", std::nullopt, "X")})},
                                   {"c", sliced(1.0, {slot(1, "PLA", "#000000", 2.0, "")})},
                                   {"d", sliced(1.0, {slot(1, "PLA", "#000000", std::nullopt, "Y, X")})}});
  ASSERT_EQ(m.filaments.size(), 1u);
  EXPECT_EQ(m.filaments[0].usage, "X, Y");
  // Unknown weights are passed over: one known value of 2.0 among four slots gives 2.0, and the
  // three missing ones do not turn the sum into null.
  EXPECT_EQ(m.filaments[0].grams, 2.0);
  EXPECT_EQ(m.hours, 4.0);
}

TEST(Merge, OnlySlicedDataCounts) {
  // Same shape as sliced data, with a slot and a plate, so that the source alone decides whether
  // it counts.
  PrintData project =
      sliced(std::nullopt, {slot(1, "PLA", "#000000", std::nullopt)}, {{1, std::nullopt, std::nullopt}});
  project.source = "project";
  auto m = merge_print_data({{"p", project}});
  // With no sliced file among the inputs the hours stay unknown instead of becoming 0, and neither
  // the plate nor the slot of the project gets through.
  EXPECT_EQ(m.hours, std::nullopt);
  EXPECT_TRUE(m.plates.empty());
  EXPECT_TRUE(m.filaments.empty());
  // In a mixed list the project is passed over even though it comes first: its black PLA leaves no
  // entry, and the hours are those of the sliced file.
  m = merge_print_data({{"p", project}, {"s", sliced(0.5, {slot(1, "PETG", "#111111", 1.0)})}});
  EXPECT_EQ(m.hours, 0.5);
  ASSERT_EQ(m.filaments.size(), 1u);
  EXPECT_EQ(m.filaments[0].key, "petg|#111111");
  EXPECT_TRUE(merge_print_data({}).filaments.empty());
}

// The label is taken from the parent profile, then the profile, then the type, and vendor words
// are removed from the name. The steps below change one slot bit by bit, so each check depends on
// the assignments before it.
TEST(Label, ParentProfileOrType) {
  PrintSlot s = slot(1, "PLA", "#000000", 1.0);
  EXPECT_EQ(app::print_data::slot_label(s), "PLA");
  s.profile = "Generic";
  EXPECT_EQ(app::print_data::slot_label(s), "PLA");  // vendor words only
  s.profile = "Bambu PLA Matte @BBL";
  EXPECT_EQ(app::print_data::slot_label(s), "PLA Matte @BBL");
  // An empty parent counts as no parent, so the label still comes from the profile.
  s.parent = "";
  EXPECT_EQ(app::print_data::slot_label(s), "PLA Matte @BBL");
  // The profile from above is still set, so "PLA+" shows that a filled parent goes before it. The
  // vendor "Sunlu" is cut from the front of the name.
  s.parent = "Sunlu PLA+";
  s.vendor = "Sunlu";
  EXPECT_EQ(app::print_data::slot_label(s), "PLA+");
  // Now every source fails: the parent consists of a vendor word, and profile and type are unset.
  // The result is nullopt and not an empty text.
  s.type = std::nullopt;
  s.parent = "Generic";
  s.profile = std::nullopt;
  EXPECT_EQ(app::print_data::slot_label(s), std::nullopt);
}

TEST(SourceJson, SlotsGetLabelKeyAndGuessedFilament) {
  sql::Connection db = print_data_test::filament_db();
  // The row id 7 differs from the slot numbers and slot ids 1 and 2, so a fil_id of 7 can only
  // come from the stored filament.
  print_data_test::add_filament(db, 7, "Generic", "PLA", "#FFFFFF");
  PrintData d = sliced(1.25, {slot(1, "PLA", "#FFFFFF", 3.0, "Rad"), slot(2, "TPU", "#000000", 1.0)});
  d.filaments[0].profile = "Generic PLA";
  d.filaments[0].vendor = "Generic";
  // A copy to compare with afterwards: source_json must add label, key and fil_id to its own
  // result and leave the caller's data as it was.
  const PrintData before = d;
  auto s = app::print_data::source_json(db, "teil.gcode.3mf", d);
  EXPECT_EQ(d, before);
  EXPECT_EQ(s.name, "teil.gcode.3mf");
  EXPECT_EQ(s.hours, 1.25);
  EXPECT_TRUE(s.plates.empty());
  EXPECT_EQ(s.thumb, std::nullopt);
  ASSERT_EQ(s.filaments.size(), 2u);
  EXPECT_EQ(s.filaments[0].fil_id, 7);
  EXPECT_EQ(s.filaments[1].fil_id, std::nullopt);  // no stored TPU: still listed
  // The missing values of slot 2 are written in two ways: profile, parent, vendor and fil_id
  // appear as null, but usage is left out altogether. Merged data differs in this, as it writes a
  // missing usage as null.
  EXPECT_EQ(support::json::dumps(app::print_data::to_json(s)),
            "{\"name\": \"teil.gcode.3mf\", \"source\": \"slice\", \"hours\": 1.25, \"plates\": [], \"filaments\": "
            "[{\"slot\": 1, \"grams\": 3.0, \"hex\": \"#FFFFFF\", \"type\": \"PLA\", \"id\": 1, \"profile\": "
            "\"Generic PLA\", \"parent\": null, \"vendor\": \"Generic\", \"usage\": \"Rad\", \"label\": \"PLA\", "
            "\"key\": \"pla|#ffffff\", \"fil_id\": 7}, {\"slot\": 2, \"grams\": 1.0, \"hex\": \"#000000\", \"type\": "
            "\"TPU\", \"id\": 2, \"profile\": null, \"parent\": null, \"vendor\": null, \"label\": \"TPU\", \"key\": "
            "\"tpu|#000000\", \"fil_id\": null}], \"thumb\": null}");
  // The picture is an optional last argument and is handed through unchanged; the call above
  // without it gives nullopt.
  s = app::print_data::source_json(db, "x.3mf", d, std::string("data:image/png;base64,AAAA"));
  EXPECT_EQ(s.thumb, "data:image/png;base64,AAAA");
}

TEST(SourceJson, RealFileAgainstStoredFilaments) {
  sql::Connection db = print_data_test::filament_db();
  print_data_test::add_filament(db, 1, "Bambu Lab", "PLA Basic", "#FFFFFF");
  print_data_test::add_filament(db, 2, "Bambu Lab", "PLA Basic", "#000000");
  print_data_test::add_filament(db, 3, "Generic", "PLA", "#000000");
  print_data_test::add_filament(db, 4, "eSUN", "PLA+", "#FFFFFF");
  const auto data = app::print_data::read_print_data(print_data_test::fixtures() /
                                                     "bambustudio_1.10_project_sliced_ams4_no_gcode.3mf");
  ASSERT_TRUE(data);
  const auto s = app::print_data::source_json(db, "coin.3mf", *data);
  // Ids and labels are collected in slot order and compared as whole lists, so a missing or
  // additional slot fails the test too.
  std::vector<std::optional<std::int64_t>> ids;
  std::vector<std::optional<std::string>> labels;
  for (const auto& f : s.filaments) {
    ids.push_back(f.fil_id);
    labels.push_back(f.label);
  }
  // Slot 1 Generic PLA blue: material PLA (eq) finds row 3 only (PLA+ normalises to PLA too: row 4);
  // the colour decides. Slot 2 eSUN PLA+: PLA+ normalises to PLA, rows 3 and 4; white wins.
  // Slots 3 and 4 Bambu PLA Basic grey and black: rows 1 and 2 by colour.
  EXPECT_EQ(ids, (std::vector<std::optional<std::int64_t>>{3, 4, 1, 2}));
  // Slots 3 and 4 share the label "PLA Basic" although they were matched to different rows: the
  // label carries no colour, the stored filament does.
  EXPECT_EQ(labels, (std::vector<std::optional<std::string>>{"PLA", "PLA+", "PLA Basic", "PLA Basic"}));
}

TEST(PrintFiles, StoredList) {
  sql::Connection db(":memory:");
  // Each SELECT without a table yields exactly one row, so the result of fetchone() can be
  // dereferenced. The lambda returns the row by value.
  auto row = [&](const char* sql) { return *db.execute(sql).fetchone(); };
  // An empty array is a list with no entries, which is something else than the absent list in the
  // checks further down.
  EXPECT_EQ(app::print_data::print_files(row("SELECT '[]' AS print_files"))->size(), 0u);
  // The number 2 in the array still counts as an entry, so the size is that of the stored array.
  const auto list = app::print_data::print_files(row("SELECT '[\"a.3mf\", 2]' AS print_files"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], "a.3mf");
  // None of these is a list: an object, broken JSON, a JSON string, NULL, an integer and a row
  // without the column. They give an empty result and must not throw.
  EXPECT_FALSE(app::print_data::print_files(row("SELECT '{}' AS print_files")));
  EXPECT_FALSE(app::print_data::print_files(row("SELECT 'kein json' AS print_files")));
  EXPECT_FALSE(app::print_data::print_files(row("SELECT '\"a\"' AS print_files")));
  EXPECT_FALSE(app::print_data::print_files(row("SELECT NULL AS print_files")));
  EXPECT_FALSE(app::print_data::print_files(row("SELECT 5 AS print_files")));
  EXPECT_FALSE(app::print_data::print_files(row("SELECT 1 AS other")));
}

// The article catalogue over a temporary data folder.
class TestCatalogue : public app::print_data::ArticleFiles {
 public:
  explicit TestCatalogue(fs::path root) : root_(std::move(root)) {}
  // Layout: root, "artikel", the article id, then the subfolder. The folder is not created here,
  // so a test has to do that before it copies files in.
  fs::path folder(std::int64_t id, std::string_view sub) const override {
    return root_ / "artikel" / std::to_string(id) / std::string(sub);
  }
  std::vector<std::string> threemf_files(std::int64_t id) const override { return list(id, "dateien", true); }
  std::vector<std::string> images(std::int64_t id) const override { return list(id, "bilder", false); }

 private:
  // Names of the regular files of one subfolder, split by extension without regard to case: with
  // `threemf` the .3mf files, otherwise the rest.
  std::vector<std::string> list(std::int64_t id, std::string_view sub, bool threemf) const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a missing folder gives an end iterator instead of an exception,
    // so the loop does not run and the list is empty. Article 6 below relies on this.
    for (const auto& e : fs::directory_iterator(folder(id, sub), ec)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      std::string lower = name;
      // The parameter is unsigned char because tolower is undefined for negative values, which
      // plain char can have for bytes of non-ASCII names.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (threemf ? lower.ends_with(".3mf") : !lower.ends_with(".3mf")) names.push_back(name);
    }
    // Directory order is unspecified, so the names are sorted by byte value. Capitals come before
    // small letters: "D.3MF" goes before "a.gcode.3mf".
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path root_;
};

TEST(ArticleFiles, SlicedFilesAndTheirSources) {
  print_data_test::TempDir dir;
  TestCatalogue catalogue(dir.path());
  const fs::path files = catalogue.folder(5, "dateien");
  fs::create_directories(files);
  const fs::path fx = print_data_test::fixtures();
  fs::copy_file(fx / "bambustudio_2.05_p1s_2colour.gcode.3mf", files / "a.gcode.3mf");
  fs::copy_file(fx / "orcaslicer_2.3.0_project_unsliced.3mf", files / "b.3mf");
  fs::copy_file(fx / "invalid_corrupt_archive.3mf", files / "c.3mf");
  fs::copy_file(fx / "orcaslicer_2.3.1_cli_p1s.gcode.3mf", files / "D.3MF");
  // Of the four files the unsliced project b and the corrupt archive c drop out. "D.3MF" shows
  // that the extension may be in capitals.
  EXPECT_EQ(app::print_data::sliced_files(catalogue, 5), (std::vector<std::string>{"D.3MF", "a.gcode.3mf"}));
  // No folder was made for article 6, which must read as an article without files.
  EXPECT_TRUE(app::print_data::sliced_files(catalogue, 6).empty());

  sql::Connection db = print_data_test::filament_db();
  const auto sources = app::print_data::file_sources(db, catalogue, 5);
  // An ASSERT, because the lines below index into the list and would read past its end if a file
  // were missing.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].name, "D.3MF");
  EXPECT_EQ(sources[0].hours, 0.19);
  EXPECT_EQ(sources[1].name, "a.gcode.3mf");
  EXPECT_EQ(sources[1].filaments.size(), 2u);
  EXPECT_EQ(sources[1].thumb, std::nullopt);
}

}  // namespace
