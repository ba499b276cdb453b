// Plate previews and main pictures of 3MF files, image keys and the choice
// of an article's thumbnail.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/print_data/plate_images.h"
#include "print_data_test_support.h"
#include "sql/connection.h"

namespace {

namespace fs = std::filesystem;
using app::print_data::ImageEntry;
using app::print_data::plate_key;
using app::print_data::split_plate;
using app::print_data::threemf_plate_images;
using app::print_data::threemf_plate_png;
using app::print_data::threemf_thumb;
using print_data_test::Entry;

// The hex escape \x89 ends at the P because P is no hex digit. The length of 8 matches the first 8
// bytes that the picture tests cut off for comparison.
const std::string PNG_SIGNATURE("\x89PNG\r\n\x1A\n", 8);

// Reads four bytes, highest first, so 00 00 01 00 gives 256. The cast to unsigned char comes
// before the widening because char may be signed, and a byte such as 0x89 would otherwise fill the
// upper bits with ones. The caller must make sure that at + 3 lies inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

// Width and height from the PNG header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  // A PNG starts with 8 signature bytes, then 4 bytes of chunk length and 4 of chunk type, so the
  // width starts at byte 16 and the height at 20. The string needs at least 24 bytes.
  return {be32(png, 16), be32(png, 20)};
}

// No plate, plate 0 and plate 1 share the bare file name as key, so only plates from 2 on carry a
// suffix.
TEST(PlateKey, Table) {
  EXPECT_EQ(plate_key("a.3mf", std::nullopt), "a.3mf");
  EXPECT_EQ(plate_key("a.3mf", 0), "a.3mf");
  EXPECT_EQ(plate_key("a.3mf", 1), "a.3mf");
  EXPECT_EQ(plate_key("a.3mf", 12), "a.3mf|12");
}

// The text is cut at the first bar, and what follows counts as a plate only if it is all digits.
// "a|b|3" therefore gives "a" without a plate, since "b|3" is no number, and "-1" fails on its
// sign. This does not fully undo plate_key: the key of plate 1 comes back without a number.
TEST(SplitPlate, Table) {
  using R = std::pair<std::string, std::optional<std::int64_t>>;
  EXPECT_EQ(split_plate("a.3mf|12"), (R{"a.3mf", 12}));
  EXPECT_EQ(split_plate("a.3mf"), (R{"a.3mf", std::nullopt}));
  EXPECT_EQ(split_plate("a.3mf|"), (R{"a.3mf", std::nullopt}));
  EXPECT_EQ(split_plate("a.3mf|x"), (R{"a.3mf", std::nullopt}));
  EXPECT_EQ(split_plate("a.3mf|007"), (R{"a.3mf", 7}));
  EXPECT_EQ(split_plate("a.3mf|0"), (R{"a.3mf", 0}));
  EXPECT_EQ(split_plate("a.3mf|-1"), (R{"a.3mf", std::nullopt}));
  EXPECT_EQ(split_plate("a|b|3"), (R{"a", std::nullopt}));
  EXPECT_EQ(split_plate(std::nullopt), (R{"", std::nullopt}));
  EXPECT_EQ(split_plate(""), (R{"", std::nullopt}));
}

class Pictures : public ::testing::Test {
 protected:
  // Each call writes a new file, p1.3mf, p2.3mf and so on, so a test can hold several archives at
  // once without one replacing another.
  fs::path zip(const std::vector<Entry>& entries) {
    const auto path = dir_ / ("p" + std::to_string(++n_) + ".3mf");
    print_data_test::write_zip(path, entries);
    return path;
  }
  print_data_test::TempDir dir_;
  int n_ = 0;
};

TEST_F(Pictures, PlateNumbersAndMainPicture) {
  // The contents are short words instead of real pictures, which lets the checks tell the entries
  // apart. It also shows that the bytes are handed back without a test for the PNG format.
  auto p = zip({{"Metadata/Plate_3.PNG", "three"},
                {"metadata/plate_1.png", "one"},
                {"metadata/plate_10.png", "ten"},
                {"Metadata/plate_1_small.png", "small"},
                {"Metadata/plate_no_light_1.png", "nolight"}});
  // Only names with nothing but digits between "plate_" and ".png" count, in any letter case, so
  // the small and no_light variants are left out. The result is in numeric order, not in the order
  // of the archive.
  EXPECT_EQ(threemf_plate_images(p), (std::vector<std::int64_t>{1, 3, 10}));
  EXPECT_EQ(threemf_thumb(p), "one");
  EXPECT_EQ(threemf_plate_png(p, 3), "three");
  // The plate may also be given as text. Spaces around the number are ignored, and text that is no
  // number gives no picture instead of an error.
  EXPECT_EQ(threemf_plate_png(p, "10"), "ten");
  EXPECT_EQ(threemf_plate_png(p, " 1 "), "one");
  EXPECT_EQ(threemf_plate_png(p, 2), std::nullopt);
  EXPECT_EQ(threemf_plate_png(p, "abc"), std::nullopt);

  p = zip({{"metadata/plate_2.png", "two"}, {"metadata/plate_10.png", "ten"}});
  // The plate list is sorted by number while the main picture is chosen by text order, so the
  // first listed plate need not be the main picture.
  EXPECT_EQ(threemf_plate_images(p), (std::vector<std::int64_t>{2, 10}));
  EXPECT_EQ(threemf_thumb(p), "ten");  // text order: plate_10 before plate_2
}

TEST_F(Pictures, LeadingZerosAndRepeats) {
  const auto p = zip({{"metadata/plate_01.png", "zero-one"}, {"Metadata/plate_1.png", "one"}});
  // Both names are read as the number 1 and repeats are kept, so the list can hold a plate twice.
  EXPECT_EQ(threemf_plate_images(p), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(threemf_plate_png(p, 1), "one");
  const auto q = zip({{"metadata/plate_01.png", "zero-one"}});
  EXPECT_EQ(threemf_plate_images(q), (std::vector<std::int64_t>{1}));
  // The lookup wants the number written without leading zeros. A plate can thus be listed and
  // still have no picture to fetch, so callers must handle the empty result.
  EXPECT_EQ(threemf_plate_png(q, 1), std::nullopt);
}

TEST_F(Pictures, LetterCaseAsRegularExpressionsIgnoreIt) {
  // The dotless i and the long s match "i" and "s" when letter case is ignored.
  const auto p = zip({{"METADATA/PLATE_4.PNG", "four"}, {"Metadata/Thumbna\xC4\xB1l.png", "thumb"}});
  EXPECT_EQ(threemf_plate_images(p), (std::vector<std::int64_t>{4}));
  const auto q = zip({{"Metadata/Thumbna\xC4\xB1l.png", "thumb"}, {"a.png", "a"}});
  EXPECT_EQ(threemf_thumb(q), "thumb");
}

// Without a plate picture the choice falls to Metadata/thumbnail.png, then to the middle thumbnail
// under Auxiliaries, and last to other PNG entries. Each step below takes away the winner of the
// step before.
TEST_F(Pictures, ThumbnailPatternsInOrder) {
  auto p = zip({{"Metadata/thumbnail.png", "project"},
                {"Auxiliaries/.thumbnails/thumbnail_middle.png", "middle"},
                {"Metadata/pick_1.png", "pick"}});
  EXPECT_EQ(threemf_thumb(p), "project");
  EXPECT_TRUE(threemf_plate_images(p).empty());
  p = zip({{"Auxiliaries/.thumbnails/thumbnail_middle.png", "middle"}, {"Metadata/pick_1.png", "pick"}});
  EXPECT_EQ(threemf_thumb(p), "middle");
  // None of these names fits a more specific pattern, so text order decides: "Auxiliaries" comes
  // before "Metadata", although the pick entry was written first.
  p = zip({{"Metadata/pick_1.png", "pick"}, {"Auxiliaries/x.png", "aux"}, {"Metadata/plate_1_small.png", "small"}});
  EXPECT_EQ(threemf_thumb(p), "aux");
  p = zip({{"a\nb.png", "line"}, {"3D/3dmodel.model", "<model/>"}});
  EXPECT_EQ(threemf_thumb(p), std::nullopt);  // "." does not match a line break
  EXPECT_EQ(threemf_thumb(zip({{"x.jpg", "jpg"}})), std::nullopt);
}

// A missing file, a file that is no zip and an empty file all act like an archive without
// pictures, so callers need no exception handling for them.
TEST_F(Pictures, UnreadableFilesGiveNoPicture) {
  print_data_test::write_file(dir_ / "text.3mf", "no zip");
  print_data_test::write_file(dir_ / "empty.3mf", "");
  for (const fs::path& p : {dir_ / "missing.3mf", dir_ / "text.3mf", dir_ / "empty.3mf"}) {
    EXPECT_TRUE(threemf_plate_images(p).empty());
    EXPECT_EQ(threemf_plate_png(p, 1), std::nullopt);
    EXPECT_EQ(threemf_thumb(p), std::nullopt);
  }
}

TEST_F(Pictures, DamagedOrOversizedEntryGivesNoPicture) {
  const auto p = dir_ / "crc.3mf";
  // The test later searches the raw archive for these bytes, so the entry has to be stored
  // uncompressed; compressed data need not contain the word.
  print_data_test::write_zip(p, {{"Metadata/plate_1.png", "PICTUREDATA", true}});
  // Proves that the picture can be read before the damage, so the empty results afterwards come
  // from the changed byte.
  ASSERT_EQ(threemf_thumb(p), "PICTUREDATA");
  std::string bytes = print_data_test::read_file(p);
  // One byte is replaced and the length stays the same. The offsets in the zip directory remain
  // valid, and only the stored checksum no longer fits the data.
  bytes[bytes.find("PICTUREDATA")] = 'X';
  print_data_test::write_file(p, bytes);
  EXPECT_EQ(threemf_thumb(p), std::nullopt);
  EXPECT_EQ(threemf_plate_png(p, 1), std::nullopt);
  EXPECT_EQ(threemf_plate_images(p), (std::vector<std::int64_t>{1}));  // the name list is still readable
}

TEST(RealPictures, PlatePreviewsAreImages) {
  struct Case {
    const char* file;
    std::vector<std::int64_t> plates;
  };
  for (const Case& c :
       {Case{"bambustudio_2.00_ams_4colour_4plates_plate1sliced.gcode.3mf", {1, 2, 3, 4}},
        Case{"bambustudio_2.01_project_unsliced_4plates.3mf", {1, 2, 3, 4}},
        Case{"bambustudio_2.05_p1s_2colour.gcode.3mf", {1}}, Case{"orcaslicer_2.3.1_cli_p1s.gcode.3mf", {1}},
        Case{"prusaslicer_2.8_project.3mf", {}}, Case{"plain_3mf_consortium_box.3mf", {}}}) {
    const fs::path p = print_data_test::fixtures() / c.file;
    EXPECT_EQ(threemf_plate_images(p), c.plates) << c.file;
    for (std::int64_t n : c.plates) {
      const auto png = threemf_plate_png(p, n);
      // The picture is dereferenced next, so a missing one must end the test here. That also skips
      // the remaining files of the table.
      ASSERT_TRUE(png) << c.file << " " << n;
      EXPECT_EQ(png->substr(0, 8), PNG_SIGNATURE) << c.file << " " << n;
      const auto [w, h] = png_size(*png);
      EXPECT_GE(w, 128u) << c.file;
      EXPECT_GE(h, 128u) << c.file;
    }
  }
}

TEST(RealPictures, MainPictures) {
  struct Case {
    const char* file;
    bool has_picture;
    // An empty value means that no comparison with a plate is made, not that a difference is
    // expected.
    std::optional<std::int64_t> same_as_plate;
  };
  for (const Case& c : {Case{"bambustudio_2.05_p1s_2colour.gcode.3mf", true, 1},
                        Case{"bambustudio_1.10_project_sliced_ams4_no_gcode.3mf", true, 1},
                        Case{"prusaslicer_2.8_project.3mf", true, std::nullopt},  // Metadata/thumbnail.png
                        Case{"plain_3mf_consortium_box.3mf", false, std::nullopt},
                        Case{"invalid_corrupt_archive.3mf", false, std::nullopt}}) {
    const fs::path p = print_data_test::fixtures() / c.file;
    const auto thumb = threemf_thumb(p);
    ASSERT_EQ(thumb.has_value(), c.has_picture) << c.file;
    if (!thumb) continue;
    EXPECT_EQ(thumb->substr(0, 8), PNG_SIGNATURE) << c.file;
    EXPECT_GT(thumb->size(), 1000u) << c.file;
    if (c.same_as_plate) {
      // The main picture must be byte for byte the preview of that plate, not merely a similar
      // image.
      EXPECT_EQ(*thumb, *threemf_plate_png(p, *c.same_as_plate)) << c.file;
    }
  }
}

// The article catalogue over a temporary data folder; the test lists names itself.
class Catalogue : public app::print_data::ArticleFiles {
 public:
  explicit Catalogue(fs::path root) : root_(std::move(root)) {}
  // Only builds the path root/id/sub and creates nothing, so a test has to make the folder itself.
  fs::path folder(std::int64_t id, std::string_view sub) const override {
    return root_ / std::to_string(id) / std::string(sub);
  }
  // The article id is ignored: every article gets the same list, and its names need not exist on
  // disk.
  std::vector<std::string> threemf_files(std::int64_t) const override { return threemf; }
  std::vector<std::string> images(std::int64_t) const override { return image_names; }
  std::vector<std::string> threemf;
  std::vector<std::string> image_names;

 private:
  fs::path root_;
};

class ArticlePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are found only if the tested code asks the catalogue for this same subfolder name.
    const fs::path files = catalogue_.folder(1, "dateien");
    fs::create_directories(files);
    // Plate 2 is written first so that the expected order 1, 2 cannot come from the archive order.
    print_data_test::write_zip(files / "a.3mf", {{"Metadata/plate_2.png", "a2"}, {"Metadata/plate_1.png", "a1"}});
    print_data_test::write_zip(files / "b.3mf", {{"Metadata/thumbnail.png", "b"}});
    print_data_test::write_zip(files / "c.3mf", {{"3D/3dmodel.model", "<model/>"}});
    print_data_test::write_zip(files / "d.3mf", {{"Metadata/thumbnail.png", ""}});  // an empty picture
    print_data_test::write_file(files / "e.3mf", "no zip");
    // Only a.3mf and b.3mf should yield pictures. The others cover no picture, an empty picture,
    // no zip, a missing file and a name that leads out of the folder.
    catalogue_.threemf = {"a.3mf", "b.3mf", "c.3mf", "d.3mf", "e.3mf", "missing.3mf", "../a.3mf"};
  }
  print_data_test::TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and this one reads
  // the path of dir_.
  Catalogue catalogue_{dir_.path()};
};

TEST_F(ArticlePictures, ImageKeys) {
  // A file with plate pictures gives one entry for each plate. A file with just a main picture
  // gives one entry without a number, and the five other names give none, without stopping the
  // scan.
  EXPECT_EQ(
      app::print_data::threemf_image_keys(catalogue_, 1),
      (std::vector<ImageEntry>{{"a.3mf", 1, "a.3mf"}, {"a.3mf", 2, "a.3mf|2"}, {"b.3mf", std::nullopt, "b.3mf"}}));
}

TEST_F(ArticlePictures, AutoThumb) {
  using app::print_data::auto_thumb;
  EXPECT_EQ(auto_thumb(catalogue_, 1), "3mf:a.3mf");
  // The third argument holds hidden keys. "a.3mf" hides plate 1 alone, because plate 2 has its own
  // key, so the choice moves on to plate 2 and, once that is hidden too, to b.3mf.
  EXPECT_EQ(auto_thumb(catalogue_, 1, {"a.3mf"}), "3mf:a.3mf|2");
  EXPECT_EQ(auto_thumb(catalogue_, 1, {"a.3mf", "a.3mf|2"}), "3mf:b.3mf");
  EXPECT_EQ(auto_thumb(catalogue_, 1, {"a.3mf", "a.3mf|2", "b.3mf"}), std::nullopt);
  catalogue_.image_names = {"foto.jpg", "zweites.png"};
  // With every 3MF key hidden the first name in the image list is taken, and the prefix changes
  // from "3mf:" to "bild:".
  EXPECT_EQ(auto_thumb(catalogue_, 1, {"a.3mf", "a.3mf|2", "b.3mf"}), "bild:foto.jpg");
  catalogue_.image_names.clear();
  catalogue_.threemf.clear();
  EXPECT_EQ(auto_thumb(catalogue_, 1), std::nullopt);
}

TEST(ArticleColumns, HiddenImages) {
  sql::Connection db(":memory:");
  // The value is pasted in as an SQL literal, so texts need their own single quotes while NULL and
  // 5 stay bare.
  auto hidden = [&](const char* value) {
    return app::print_data::hidden_images(*db.execute(std::string("SELECT ") + value + " AS hidden_images").fetchone());
  };
  using S = std::set<std::string>;
  EXPECT_EQ(hidden("NULL"), S{});
  EXPECT_EQ(hidden("''"), S{});
  EXPECT_EQ(hidden("'kein json'"), S{});
  EXPECT_EQ(hidden("'{\"a\": 1}'"), S{});
  EXPECT_EQ(hidden("'\"a.3mf\"'"), S{});
  EXPECT_EQ(hidden("5"), S{});
  // Only a JSON array yields keys. The repeated entry collapses in the set and the number 3 is
  // skipped without spoiling the rest.
  EXPECT_EQ(hidden("'[\"a.3mf|2\", \"a.3mf|2\", \"b.3mf\", 3]'"), (S{"a.3mf|2", "b.3mf"}));
  // A row without the column is treated like NULL, so queries that do not select it still work.
  EXPECT_EQ(app::print_data::hidden_images(*db.execute("SELECT 1 AS id").fetchone()), S{});
}

// The text is split at the first colon, so "3mf:a:b" keeps "a:b" as the name. Without a colon
// there is no source, but "bild:" does give one, with an empty name. A plate suffix stays in the
// name.
TEST(ArticleColumns, ThumbSource) {
  sql::Connection db(":memory:");
  auto source = [&](const char* value) {
    return app::print_data::thumb_source(*db.execute(std::string("SELECT ") + value + " AS thumb").fetchone());
  };
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(source("NULL"), std::nullopt);
  EXPECT_EQ(source("''"), std::nullopt);
  EXPECT_EQ(source("'foto.jpg'"), std::nullopt);
  EXPECT_EQ(source("'bild:foto.jpg'"), (P{"bild", "foto.jpg"}));
  EXPECT_EQ(source("'bild:'"), (P{"bild", ""}));
  EXPECT_EQ(source("'3mf:modell.3mf|2'"), (P{"3mf", "modell.3mf|2"}));
  EXPECT_EQ(source("'3mf:a:b'"), (P{"3mf", "a:b"}));
  EXPECT_EQ(app::print_data::thumb_source(*db.execute("SELECT 1 AS id").fetchone()), std::nullopt);
}

}  // namespace
