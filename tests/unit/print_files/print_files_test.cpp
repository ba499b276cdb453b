/*
 * Checks how a .3mf archive is read into a summary of plate count, objects counted by name and an
 * inline plate picture. The tests take fixture projects or write small archives with make_zip into
 * a temporary folder, and pass the path to read_3mf. What cannot be read comes back as an empty
 * optional, which is different from a summary with zero plates. The last test goes one level up
 * and looks through the file lists of several items for the first project that can be read.
 */
#include "app/print_files.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zip.h>

#include <list>

#include "common/store_files.h"

namespace {

using namespace store_files;
namespace pf = app::print_files;

// Writes a ZIP archive with the given entries (stored uncompressed unless `deflate`).
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
              bool deflate = false) {
  int err = 0;
  // ZIP_TRUNCATE drops the entries of an existing archive, so a test can write the same path again
  // for its next case.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // A failed ASSERT leaves make_zip but not the calling test, which goes on with the failure
  // recorded.
  ASSERT_NE(za, nullptr);
  // libzip does not copy the buffers and reads them only in zip_close, so the data has to live
  // until then. A list keeps its elements in place as it grows; a vector would move them and leave
  // the pointers dangling, above all for short strings stored inside the object.
  std::list<std::string> keep;
  for (const auto& [name, data] : entries) {
    keep.push_back(data);
    // The final 0 leaves the buffer in the ownership of `keep`; libzip must not free it.
    zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
    ASSERT_NE(src, nullptr);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // The archive is written to disk here, so errors of the buffers added above can also show up at
  // this point.
  ASSERT_EQ(zip_close(za), 0);
}

// The first 8 of the 32 digest bytes as 16 hex digits, high half of each byte first: 0x4f becomes
// "4f".
std::string sha_prefix(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// Expected from this text: "Gear.stl" and "Gear.STL" count as two Gear, "Base" as one, and the
// object without a name as "Objekt". The skipped object does not count, and neither does the one
// inside <group>, as it is no direct child of its plate. That makes 2 plates and 4 objects.
const std::string kTwoPlates = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <header><header_item key="X-BBL-Client-Type" value="slicer"/></header>
  <plate>
    <metadata key="index" value="1"/>
    <object identify_id="1" name="Gear.stl" skipped="false"/>
    <object identify_id="2" name="Gear.STL"/>
    <object identify_id="3" name="Base"/>
  </plate>
  <plate>
    <object identify_id="4" name="Gear.3mf" skipped="true"/>
    <object identify_id="5"/>
    <group><object name="Nested"/></group>
  </plate>
</config>)";

TEST(PrintFiles, RealSlicerProjects) {
  struct Case {
    const char* file;
    // Zero plates with no objects is the expected reading of an unsliced project. It still gives a
    // summary with a picture.
    std::int64_t plates;
    std::vector<pf::ObjectCount> objects;
    std::size_t thumb_length;
    const char* thumb_sha;
  };
  const Case cases[] = {
      {"bambustudio_1.10_p1s_2colour_4cubes.gcode.3mf", 1, {{"Cube", 4}}, 9438, "483570dd388704a1"},
      {"bambustudio_1.10_project_sliced_ams4_no_gcode.3mf", 1, {{"part1", 1}}, 16738, "15a81f2cbad59b4f"},
      {"bambustudio_2.00_ams_4colour_4plates_plate1sliced.gcode.3mf",
       1,
       {{"Start filament", 1}, {"Filament in slot", 12}},
       9802,
       "8385123458f9091f"},
      {"bambustudio_2.01_project_unsliced_4plates.3mf", 0, {}, 4970, "62eecc31526ab632"},
      {"bambustudio_2.05_p1s_2colour.gcode.3mf", 1, {{"Objekt", 2}}, 5430, "01ea617774728a6e"},
      {"bambustudio_2.05_p1s_petgcf_slot3.gcode.3mf",
       1,
       {{"decoy_shell", 1}, {"decoy_base", 1}},
       15130,
       "65cc0f63d0b35ead"},
      {"orcaslicer_2.3.0_project_unsliced.3mf", 0, {}, 6614, "db47d9a8f84d5bda"},
      {"orcaslicer_2.3.1_cli_p1s.gcode.3mf", 1, {{"input", 1}}, 12258, "564e4364b67175b4"},
  };
  for (const Case& c : cases) {
    const fs::path path = fixture_dir() / c.file;
    // GTEST_SKIP ends the whole test and not just this round, so the cases after a missing fixture
    // are not run either.
    if (!fs::exists(path)) GTEST_SKIP() << "fixture missing: " << path;
    const std::optional<pf::PrintSummary> s = pf::read_3mf(path);
    ASSERT_TRUE(s.has_value()) << c.file;
    EXPECT_EQ(s->plates, c.plates) << c.file;
    EXPECT_EQ(s->objects, c.objects) << c.file;
    // object_count must be the sum of the single counts, for example 1 + 12 = 13 for the project
    // with four colours.
    std::int64_t sum = 0;
    for (const auto& o : c.objects) sum += o.count;
    EXPECT_EQ(s->object_count, sum) << c.file;
    ASSERT_TRUE(s->thumb.has_value()) << c.file;
    EXPECT_EQ(s->thumb->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u) << c.file;
    EXPECT_EQ(s->thumb->size(), c.thumb_length) << c.file;
    // Length and hash stand in for the picture text itself, which has thousands of characters.
    // Both are taken over the complete data URL, prefix included.
    EXPECT_EQ(sha_prefix(*s->thumb), c.thumb_sha) << c.file;
  }
}

TEST(PrintFiles, FilesThatAreNoSlicedProjectGiveNothing) {
  for (const char* f :
       {"invalid_corrupt_archive.3mf", "invalid_only_3dmodel_no_content_types.3mf", "plain_3mf_consortium_box.3mf",
        "prusaslicer_2.8_project.3mf", "Geräte/Büchse.3mf", "gibt-es-nicht.3mf"}) {
    EXPECT_FALSE(pf::read_3mf(fixture_dir() / f).has_value()) << f;
  }
}

TEST(PrintFiles, CountsPlatesAndObjects) {
  TempDir dir;
  // The capitals in "METADATA/Slice_Info.config" are deliberate input: the entry is found whatever
  // the case of its name.
  make_zip(dir / "a.3mf", {{"Metadata/plate_1_small.png", "klein"},
                           {"METADATA/Slice_Info.config", kTwoPlates},
                           {"Metadata/top_1.png", "oben"}});
  const auto s = pf::read_3mf(dir / "a.3mf");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->plates, 2);
  // Names are listed in order of first appearance, not sorted, and a name found again raises the
  // count of its entry.
  const std::vector<pf::ObjectCount> expected = {{"Gear", 2}, {"Base", 1}, {"Objekt", 1}};
  EXPECT_EQ(s->objects, expected);
  EXPECT_EQ(s->object_count, 4);
  EXPECT_FALSE(s->thumb.has_value());  // neither plate_1_small nor top_1 is a plate picture
  EXPECT_EQ(
      pf::to_json(*s).dump(),
      R"({"plates":2,"objects":[{"name":"Gear","count":2},{"name":"Base","count":1},{"name":"Objekt","count":1}],"object_count":4,"thumb":null})");
}

TEST(PrintFiles, XmlCornerCases) {
  struct Case {
    const char* xml;
    std::int64_t plates;
    std::vector<pf::ObjectCount> objects;
  };
  const Case cases[] = {
      // the root element itself is a plate
      {R"(<plate><object name="A"/></plate>)", 1, {{"A", 1}}},
      // skipped counts only as exactly "true"
      {R"(<c><plate><object name="A" skipped="True"/><object name="A" skipped="1"/></plate></c>)", 1, {{"A", 2}}},
      // one extension goes; a name of an extension only stays empty
      {R"(<c><plate><object name="Bracket.step.stl"/><object name=".stl"/><object name="x.OBJ"/></plate></c>)",
       1,
       {{"Bracket.step", 1}, {"", 1}, {"x", 1}}},
      // no plate at all
      {R"(<config><header/></config>)", 0, {}},
      // elements in a namespace do not match, also through a default namespace
      {R"(<c xmlns:b="urn:b"><b:plate><object name="A"/></b:plate><plate xmlns="urn:x"><object name="B"/></plate></c>)",
       0,
       {}},
      {R"(<c xmlns="urn:x"><plate xmlns=""><object name="C"/></plate></c>)", 1, {{"C", 1}}},
      {R"(<c><plate><object xmlns="urn:x" name="D"/><object b:name="E" xmlns:b="urn:b"/></plate></c>)",
       1,
       {{"Objekt", 1}}},
      // plates nested in plates count in document order
      {R"(<c><plate><object name="A"/><plate><object name="B"/></plate></plate></c>)", 2, {{"A", 1}, {"B", 1}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The archive is rewritten for each case. Its picture stays the same, so the thumb is expected
    // unchanged even where no plate matches.
    make_zip(dir / "x.3mf", {{"Metadata/slice_info.config", c.xml}, {"Metadata/plate_1.png", "bild"}});
    const auto s = pf::read_3mf(dir / "x.3mf");
    ASSERT_TRUE(s.has_value()) << c.xml;
    EXPECT_EQ(s->plates, c.plates) << c.xml;
    EXPECT_EQ(s->objects, c.objects) << c.xml;
    EXPECT_EQ(s->thumb, "data:image/png;base64,YmlsZA==");
  }
  // XML that is not well-formed and an empty entry make the file unreadable, whereas the valid
  // <config> without plates above gives a summary with zero plates.
  make_zip(dir / "x.3mf", {{"Metadata/slice_info.config", "<config><plate></config>"}});
  EXPECT_FALSE(pf::read_3mf(dir / "x.3mf").has_value());
  make_zip(dir / "x.3mf", {{"Metadata/slice_info.config", ""}});
  EXPECT_FALSE(pf::read_3mf(dir / "x.3mf").has_value());
}

// Names are compared as text and not by number: "plate_10" goes before "plate_2" because '1' is
// less than '2'. The entry in "metadata/" cannot win with its lower number, as 'm' sorts after
// 'M', and "plate_1x.png" has a letter between number and extension.
TEST(PrintFiles, PicksTheFirstPlatePictureByCodePoint) {
  TempDir dir;
  make_zip(dir / "p.3mf", {{"Metadata/plate_2.png", "zwei"},
                           {"Metadata/plate_10.png", "zehn"},
                           {"metadata/plate_1.png", "klein-m"},
                           {"Metadata/plate_1x.png", "nein"},
                           {"Metadata/slice_info.config", "<config/>"}});
  const auto s = pf::read_3mf(dir / "p.3mf");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->thumb, "data:image/png;base64,emVobg==");  // "zehn"
}

TEST(PrintFiles, DamagedPictureOrZipBombMakesTheWholeFileUnreadable) {
  TempDir dir;
  // A stored entry whose bytes no longer match its checksum.
  const std::string marker = "PICTURE-BYTES-0123456789";
  make_zip(dir / "crc.3mf", {{"Metadata/slice_info.config", kTwoPlates}, {"Metadata/plate_1.png", marker}});
  std::string bytes = read_file(dir / "crc.3mf");
  // The search works because make_zip stored the entry uncompressed, so the marker stands in the
  // archive byte for byte.
  const std::size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Changes one byte and keeps the length, so the archive structure stays intact and just the
  // checksum of the picture fails. The XML entry is still good, yet the whole file is expected to
  // be unreadable and not merely without a picture.
  bytes[at + 3] = 'X';
  write_file(dir / "crc.3mf", bytes);
  EXPECT_FALSE(pf::read_3mf(dir / "crc.3mf").has_value());

  // An entry that unpacks to more than the cap (a few hundred kilobytes packed).
  const std::string huge(pf::MAX_ENTRY_BYTES + 1024 * 1024, '\0');
  make_zip(dir / "bomb.3mf", {{"Metadata/slice_info.config", kTwoPlates}, {"Metadata/plate_1.png", huge}}, true);
  // Makes sure the packed file is below 1 MiB although the entry unpacks to more than
  // MAX_ENTRY_BYTES, so the file size on disk gives no hint of the content.
  EXPECT_LT(fs::file_size(dir / "bomb.3mf"), 1024u * 1024u);
  EXPECT_FALSE(pf::read_3mf(dir / "bomb.3mf").has_value());
  make_zip(dir / "bomb2.3mf", {{"Metadata/slice_info.config", "<c>" + huge + "</c>"}}, true);
  EXPECT_FALSE(pf::read_3mf(dir / "bomb2.3mf").has_value());
}

TEST(PrintFiles, InfoForItemsTakesTheFirstReadableProject) {
  TempDir dir;
  const auto folder_of = [&](std::int64_t id) { return dir.path() / ("Teil-" + std::to_string(id)); };
  fs::create_directories(folder_of(1));
  fs::create_directories(folder_of(2));
  write_file(folder_of(1) / "kaputt.3mf", "kein zip");
  make_zip(folder_of(1) / "Model.3MF", {{"Metadata/slice_info.config", kTwoPlates}});
  write_file(folder_of(2) / "nur.3mf", "kein zip");
  int calls = 0;
  // Counts how often a folder is asked for, which shows how many files were tried.
  const auto folder_for = [&](std::int64_t id) {
    ++calls;
    return folder_of(id);
  };
  // Item 1 has a text file that is passed over without a folder lookup, a broken archive, the
  // readable one, and a later .3mf that is not tried any more. Item 2 has nothing readable and
  // item 3 is asked for below but has no list. The name of item 4 points into the folder of item 1
  // and must not lead there.
  const std::map<std::int64_t, std::vector<app::files::FileEntry>> item_files = {
      {1, {{"notiz.txt", 1}, {"kaputt.3mf", 8}, {"Model.3MF", 100}, {"spaeter.3mf", 1}}},
      {2, {{"nur.3mf", 8}}},
      {4, {{"../1/Model.3MF", 1}}},
  };
  const auto info = pf::print_info_for_items(std::vector<std::int64_t>{1, 2, 3, 4}, item_files, folder_for);
  // An item without a readable project is left out of the map and gets no empty entry.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info.at(1).plates, 2);
  EXPECT_EQ(calls, 4);  // kaputt.3mf, Model.3MF, nur.3mf, and the confined name of part 4
  EXPECT_TRUE(pf::print_info_for_items(std::vector<std::int64_t>{}, item_files, folder_for).empty());

  // The same lookup can be given database rows, in which case the item ids come from the rows.
  const std::vector<sql::Row> rows = {row({"id", "name"}, {1, "Halter"})};
  EXPECT_EQ(pf::print_info_for_items(rows, item_files, folder_of).size(), 1u);
}

}  // namespace
