// The 3MF print-data reader on real slicer files and on small archives that
// show one rule each.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/print_data/reader.h"
#include "app/print_data/zip.h"
#include "print_data_test_support.h"
#include "support/json.h"
#include "support/xml.h"

namespace {

using app::print_data::PrintData;
using app::print_data::PrintPlate;
using app::print_data::read_print_data;
using print_data_test::Entry;
using print_data_test::TempDir;
using print_data_test::write_zip;

// The entries a test passes decide the way the reader goes: usable slice results win, project
// settings alone give an unsliced project, and model settings alone give nothing.
const char* const SLICE = "Metadata/slice_info.config";
const char* const PROJECT = "Metadata/project_settings.config";
const char* const MODEL = "Metadata/model_settings.config";

// Wraps the content into a complete document with a single root. Tests that need a damaged or
// namespaced root write the text by hand instead.
std::string config(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n" + inner + "</config>\n";
}

std::string plate(const std::string& inner) {
  return "<plate>" + inner + "</plate>\n";
}

std::string meta(const std::string& key, const std::string& value) {
  return "<metadata key=\"" + key + "\" value=\"" + value + "\"/>";
}

// Takes the number and the weight as text, so a test can also pass values such as "abc" or " 5 ".
// All four attributes are always written; a filament without an id has to be spelled out.
std::string fil(const std::string& id, const std::string& color, const std::string& type, const std::string& used) {
  return "<filament id=\"" + id + "\" color=\"" + color + "\" type=\"" + type + "\" used_g=\"" + used + "\"/>";
}

class Reader : public ::testing::Test {
 protected:
  // Goes through a real file on disk, with a new name for each call, so a loop in a test never
  // reads the archive of an earlier round.
  std::optional<PrintData> read(const std::vector<Entry>& entries) {
    const auto path = dir_ / ("t" + std::to_string(++n_) + ".3mf");
    write_zip(path, entries);
    return read_print_data(path);
  }
  TempDir dir_;
  int n_ = 0;
};

// ---------------------------------------------------------------------------
// Real files

struct FixtureCase {
  // Path below the fixture folder; it may contain a subfolder.
  const char* file;
  const char* source;  // nullptr: absent
  // Total over the plates. Absent for an unsliced project, unlike a sliced file with unreadable
  // times, which has 0.
  std::optional<double> hours;
  std::vector<PrintPlate> plates;
  // Compared only when the file has print data.
  std::size_t slots;
  const char* message;  // the German message for the order form, nullptr for sliced data
};

class RealFiles : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(RealFiles, GiveTheirPrintData) {
  const FixtureCase& c = GetParam();
  const auto data = read_print_data(print_data_test::fixtures() / c.file);
  // Takes the optional result as it is, so a file without print data needs no check beforehand and
  // gets its own message, different from that of an unsliced project.
  const auto usable = app::print_data::check_print_data(data);
  EXPECT_EQ(usable.ok(), !c.message) << usable.error();
  EXPECT_EQ(usable.error(), c.message ? c.message : "");
  // Must return here, since the checks below dereference the data.
  if (!c.source) {
    EXPECT_FALSE(data.has_value());
    return;
  }
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->source, c.source);
  EXPECT_EQ(data->hours, c.hours);
  EXPECT_EQ(data->plates, c.plates);
  EXPECT_EQ(data->filaments.size(), c.slots);
}

const char* const NO_DATA = "keine Slicer-Daten";
// The three escaped bytes are the en dash in UTF-8.
const char* const NOT_SLICED = "nicht geslict \xE2\x80\x93 .gcode.3mf exportieren";

// Sliced files list only plates with results, so the project of four plates with one sliced has
// one plate here, while an unsliced project lists all four without times or weights. The name
// "B\xC3\xBC" "chse" is split because a hex escape takes in all hex digits that follow, and the
// "c" of "chse" is one.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealFiles,
    ::testing::Values(
        FixtureCase{"bambustudio_2.05_p1s_2colour.gcode.3mf", "slice", 2.15, {{1, 2.15, 32.1}}, 2, nullptr},
        FixtureCase{"bambustudio_2.05_p1s_petgcf_slot3.gcode.3mf", "slice", 0.54, {{1, 0.54, 10.2}}, 1, nullptr},
        FixtureCase{"orcaslicer_2.3.1_cli_p1s.gcode.3mf", "slice", 0.19, {{1, 0.19, 0.8}}, 1, nullptr},
        FixtureCase{"bambustudio_1.10_p1s_2colour_4cubes.gcode.3mf", "slice", 5.96, {{1, 5.96, 51.7}}, 2, nullptr},
        FixtureCase{
            "bambustudio_2.00_ams_4colour_4plates_plate1sliced.gcode.3mf", "slice", 0.8, {{1, 0.8, 6.6}}, 4, nullptr},
        // A project saved after slicing carries slice results and counts as sliced.
        FixtureCase{"bambustudio_1.10_project_sliced_ams4_no_gcode.3mf", "slice", 2.65, {{1, 2.65, 38.2}}, 4, nullptr},
        FixtureCase{"bambustudio_2.01_project_unsliced_4plates.3mf",
                    "project",
                    std::nullopt,
                    {{1, std::nullopt, std::nullopt},
                     {2, std::nullopt, std::nullopt},
                     {3, std::nullopt, std::nullopt},
                     {4, std::nullopt, std::nullopt}},
                    13,
                    NOT_SLICED},
        FixtureCase{"orcaslicer_2.3.0_project_unsliced.3mf",
                    "project",
                    std::nullopt,
                    {{1, std::nullopt, std::nullopt}},
                    1,
                    NOT_SLICED},
        FixtureCase{"prusaslicer_2.8_project.3mf", nullptr, std::nullopt, {}, 0, NO_DATA},
        FixtureCase{"plain_3mf_consortium_box.3mf", nullptr, std::nullopt, {}, 0, NO_DATA},
        FixtureCase{"Ger\xC3\xA4te/B\xC3\xBC"
                    "chse.3mf",
                    nullptr,
                    std::nullopt,
                    {},
                    0,
                    NO_DATA},
        FixtureCase{"invalid_corrupt_archive.3mf", nullptr, std::nullopt, {}, 0, NO_DATA},
        FixtureCase{"invalid_only_3dmodel_no_content_types.3mf", nullptr, std::nullopt, {}, 0, NO_DATA}));

// The slot counts the filaments in use without gaps, while the id keeps the slicer's own number.
// Here filaments 1 and 4 become slots 1 and 2, and the profile lists must be read by id.
TEST(RealFileSlots, NonContiguousFilamentNumbersKeepTheirProfiles) {
  const auto data = read_print_data(print_data_test::fixtures() / "bambustudio_2.05_p1s_2colour.gcode.3mf");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->filaments.size(), 2u);
  const auto& a = data->filaments[0];
  const auto& b = data->filaments[1];
  EXPECT_EQ(a.slot, 1);
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(a.grams, 23.4);
  EXPECT_EQ(a.hex, "#FFFFFF");
  EXPECT_EQ(a.type, "PLA");
  EXPECT_EQ(a.profile, "Generic PLA");
  EXPECT_EQ(a.parent, std::nullopt);
  EXPECT_EQ(a.vendor, "Generic");
  EXPECT_EQ(b.slot, 2);
  EXPECT_EQ(b.id, 4);  // the profile of filament 4 is the fourth entry
  EXPECT_EQ(b.grams, 8.7);
  EXPECT_EQ(b.hex, "#161616");
  EXPECT_EQ(b.profile, "Generic PLA");
  // The objects of this file have empty names: no slot gets a usage.
  EXPECT_EQ(a.usage, std::nullopt);
  EXPECT_EQ(b.usage, std::nullopt);
}

TEST(RealFileSlots, ProfileCutAtThePrinterAndUsageFromPlateObjects) {
  const auto data = read_print_data(print_data_test::fixtures() / "bambustudio_2.05_p1s_petgcf_slot3.gcode.3mf");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->filaments.size(), 1u);
  const auto& s = data->filaments[0];
  // The only filament of the file has number 3, so its profile is the third entry although it is
  // the first slot.
  EXPECT_EQ(s.id, 3);
  EXPECT_EQ(s.type, "PETG-CF");
  EXPECT_EQ(s.profile, "Generic PETG-CF");
  EXPECT_EQ(s.usage, "decoy_shell, decoy_base");
}

TEST(RealFileSlots, ParentListFramedByProcessAndPrinter) {
  // inherits_group has six entries for four filaments: the first and the last go.
  const auto data = read_print_data(print_data_test::fixtures() / "bambustudio_1.10_p1s_2colour_4cubes.gcode.3mf");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->filaments.size(), 2u);
  // A profile keeps its " - " pieces; the shortening at that separator is for part names only.
  EXPECT_EQ(data->filaments[0].profile, "Generic PLA - tuned - toybox");
  EXPECT_EQ(data->filaments[0].parent, "Generic PLA");
  EXPECT_EQ(data->filaments[1].profile, "Bambu PLA Basic");
  EXPECT_EQ(data->filaments[1].parent, std::nullopt);
  EXPECT_EQ(data->filaments[1].vendor, "Bambu Lab");
  EXPECT_EQ(data->filaments[0].usage, "Cube");
  EXPECT_EQ(data->filaments[1].usage, "Cube");
}

TEST(RealFileSlots, ModelPartsNameTheirFilaments) {
  const auto data = read_print_data(print_data_test::fixtures() / "bambustudio_1.10_project_sliced_ams4_no_gcode.3mf");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->filaments.size(), 4u);
  // The slot is printed on failure because the loop runs one check for all of them.
  for (const auto& s : data->filaments) EXPECT_EQ(s.usage, "part1") << s.slot;
  EXPECT_EQ(data->filaments[1].profile, "eSUN PLA+");
  EXPECT_EQ(data->filaments[1].vendor, "eSUN");
}

TEST(RealFileSlots, JsonKeysInOrder) {
  const auto data = read_print_data(print_data_test::fixtures() / "orcaslicer_2.3.1_cli_p1s.gcode.3mf");
  ASSERT_TRUE(data);
  // Compares the written text and not parsed values, so the order of the keys and the form of the
  // numbers are fixed as well. A change to either breaks this test.
  EXPECT_EQ(support::json::dumps(app::print_data::to_json(*data)),
            "{\"hours\": 0.19, \"filaments\": [{\"slot\": 1, \"grams\": 0.8, \"hex\": \"#F2754E\", \"type\": "
            "\"PETG-CF\", \"id\": 1, \"profile\": \"Generic PETG-CF\", \"parent\": null, \"vendor\": \"Generic\", "
            "\"usage\": \"input\"}], \"plates\": [{\"plate\": 1, \"hours\": 0.19, \"grams\": 0.8}], \"source\": "
            "\"slice\"}");
  const auto project = read_print_data(print_data_test::fixtures() / "orcaslicer_2.3.0_project_unsliced.3mf");
  ASSERT_TRUE(project);
  // A slot of an unsliced project leaves out the id, profile, parent, vendor and usage keys
  // altogether, while unknown hours and grams are written as null.
  EXPECT_EQ(support::json::dumps(app::print_data::to_json(*project)),
            "{\"hours\": null, \"filaments\": [{\"slot\": 1, \"grams\": null, \"hex\": \"#FFFFFF\", \"type\": "
            "\"PLA\"}], \"plates\": [{\"plate\": 1, \"hours\": null, \"grams\": null}], \"source\": \"project\"}");
}

// ---------------------------------------------------------------------------
// Files that are no print project

TEST_F(Reader, UnreadableFilesAreAbsent) {
  // Each of these cases must give an absent result and no exception, whether the path is missing,
  // is a folder or holds something other than a ZIP.
  EXPECT_FALSE(read_print_data(dir_ / "missing.3mf"));
  print_data_test::write_file(dir_ / "text.3mf", "just some text\n");
  EXPECT_FALSE(read_print_data(dir_ / "text.3mf"));
  print_data_test::write_file(dir_ / "empty.3mf", "");
  EXPECT_FALSE(read_print_data(dir_ / "empty.3mf"));
  EXPECT_FALSE(read({}));  // an empty ZIP
  // A readable archive with a model but none of the slicer's settings entries.
  EXPECT_FALSE(read({{"3D/3dmodel.model", "<model/>"}}));
  EXPECT_FALSE(read_print_data(dir_.path()));  // a folder
}

TEST_F(Reader, EntryNamesInAnyCase) {
  const auto data = read(
      {{"METADATA/SLICE_INFO.CONFIG", config(plate(meta("prediction", "3600") + fil("1", "#FF0000", "PLA", "5")))}});
  ASSERT_TRUE(data);
  // The prediction is in seconds: 3600 / 3600 = 1.0 hours.
  EXPECT_EQ(data->hours, 1.0);
}

// Names that differ only in case count as the same entry, and the order in the archive decides.
// The second entry gives 7200 s = 2.0 hours; the first would give 1.0.
TEST_F(Reader, LaterEntryWinsOverSameNameInOtherCase) {
  const auto data = read(
      {{"Metadata/slice_info.config", config(plate(meta("prediction", "3600") + fil("1", "#FF0000", "PLA", "5")))},
       {"metadata/SLICE_INFO.config", config(plate(meta("prediction", "7200") + fil("1", "#FF0000", "PLA", "5")))}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->hours, 2.0);
}

// ---------------------------------------------------------------------------
// Project fallback

TEST_F(Reader, ProjectFileSlotsAndPlates) {
  // Two colours but one type: the colour list sets the number of slots, and a shorter type list
  // leaves the later slots without a type.
  const std::string settings = R"({"filament_colour": ["#FF0000", "#00FF00"], "filament_type": ["PLA"]})";
  const auto data = read({{PROJECT, settings}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->source, "project");
  EXPECT_EQ(data->hours, std::nullopt);
  ASSERT_EQ(data->filaments.size(), 2u);
  EXPECT_EQ(data->filaments[0].slot, 1);
  EXPECT_EQ(data->filaments[0].hex, "#FF0000");
  EXPECT_EQ(data->filaments[0].type, "PLA");
  EXPECT_EQ(data->filaments[0].grams, std::nullopt);
  EXPECT_EQ(data->filaments[1].hex, "#00FF00");
  EXPECT_EQ(data->filaments[1].type, std::nullopt);
  EXPECT_FALSE(data->filaments[0].has_profile);
  // Plates of an unsliced project come from the model settings. Without that entry the list is
  // empty and the file still counts.
  EXPECT_TRUE(data->plates.empty());

  // These plates carry no number of their own, so they are numbered by position from 1.
  const auto with_model = read({{PROJECT, settings}, {MODEL, config("<plate/><plate/><plate/>")}});
  ASSERT_TRUE(with_model);
  EXPECT_EQ(with_model->plates,
            (std::vector<PrintPlate>{
                {1, std::nullopt, std::nullopt}, {2, std::nullopt, std::nullopt}, {3, std::nullopt, std::nullopt}}));
}

TEST_F(Reader, ProjectSettingsWithoutColoursAreAbsent) {
  // Covers documents that are empty or no object, and a colour list that is missing, empty or a
  // plain text. The list with at least one colour is what makes a project.
  for (const char* settings : {"{}", "[]", "\"\"", "0", "null", R"({"filament_type": ["PLA"]})",
                               R"({"filament_colour": []})", R"({"filament_colour": "#FF0000"})", R"(["#FF0000"])"}) {
    EXPECT_FALSE(read({{PROJECT, settings}})) << settings;
  }
}

TEST_F(Reader, ProjectSettingsWithByteOrderMark) {
  // The three bytes in front are the UTF-8 byte order mark. It is no part of JSON and has to be
  // skipped before parsing.
  const auto data = read({{PROJECT, "\xEF\xBB\xBF{\"filament_colour\": [\"#123456\"]}"}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->filaments[0].hex, "#123456");
}

TEST_F(Reader, BrokenSettingsMakeTheWholeFileAbsent) {
  const std::string slice = config(plate(meta("prediction", "60") + fil("1", "#FF0000", "PLA", "5")));
  // Shows that the slice results are good on their own, so the refusals below come from the entry
  // that is added. The reader does not carry on with the intact part.
  EXPECT_TRUE(read({{SLICE, slice}}));
  EXPECT_FALSE(read({{SLICE, slice}, {PROJECT, "{not json"}}));
  // The byte 0xFF occurs in no valid UTF-8 text.
  EXPECT_FALSE(read({{SLICE, slice}, {PROJECT, "{\"a\": \"\xFF\"}"}}));  // not UTF-8
  EXPECT_FALSE(read({{SLICE, slice}, {MODEL, "<config><object></config>"}}));
  EXPECT_FALSE(read({{SLICE, "<config><plate></config>"}}));
  // The model is read only when it is needed: an unsliced project without settings never gets there.
  EXPECT_FALSE(read({{MODEL, "<config><plate/></config>"}}));
  // With a colour present the project counts, so the model settings are read for the plates and
  // their missing end tag is noticed.
  EXPECT_FALSE(read({{PROJECT, R"({"filament_colour": ["#FF0000"]})"}, {MODEL, "<config>"}}));
}

// ---------------------------------------------------------------------------
// Slice results

TEST_F(Reader, PlateTimesAndTotal) {
  // 5400 s and 1800 s give 1.5 and 0.5 hours, together 7200 s = 2.0.
  auto data =
      read({{SLICE, config(plate(meta("index", "1") + meta("prediction", "5400") + fil("1", "#FF0000", "PLA", "1")) +
                           plate(meta("index", "2") + meta("prediction", "1800") + fil("1", "#FF0000", "PLA", "1")))}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->hours, 2.0);
  ASSERT_EQ(data->plates.size(), 2u);
  EXPECT_EQ(data->plates[0].hours, 1.5);
  EXPECT_EQ(data->plates[1].hours, 0.5);

  // The total is taken from the unrounded seconds, not from the rounded plate hours.
  data = read({{SLICE, config(plate(meta("prediction", "20") + fil("1", "#FF0000", "PLA", "1")) +
                              plate(meta("prediction", "20") + fil("1", "#FF0000", "PLA", "1")))}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->plates[0].hours, 0.01);
  EXPECT_EQ(data->plates[1].hours, 0.01);
  // 20 s are 0.0056 hours, rounded to 0.01. The total is 40 s = 0.011, also 0.01; adding the
  // rounded plates would give 0.02.
  EXPECT_EQ(data->hours, 0.01);
}

TEST_F(Reader, PlateGramsFallBackToPlateWeight) {
  // The filament reports 0 g, so the plate takes its own weight, 12.34 rounded to 12.3. The slot
  // stays at 0.0: the plate weight is not passed on to the filaments.
  const auto data = read({{SLICE, config(plate(meta("weight", "12.34") + fil("1", "#FF0000", "PLA", "0")))}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->plates[0].grams, 12.3);
  EXPECT_EQ(data->filaments[0].grams, 0.0);
}

TEST_F(Reader, OneSlotPerFilamentNumberOverAllPlates) {
  // The grams are added first and rounded afterwards: 10.04 + 5.02 = 15.06 gives 15.1, while
  // rounding each plate first would give 15.0. Colour and type stay those of the first plate.
  const auto data =
      read({{SLICE, config(plate(fil("2", "#00FF00", "PETG", "10.04")) + plate(fil("2", "#0000FF", "PLA", "5.02")))}});
  ASSERT_TRUE(data);
  ASSERT_EQ(data->filaments.size(), 1u);
  EXPECT_EQ(data->filaments[0].grams, 15.1);
  EXPECT_EQ(data->filaments[0].hex, "#00FF00");
  EXPECT_EQ(data->filaments[0].type, "PETG");
  EXPECT_EQ(data->filaments[0].id, 2);
}

TEST_F(Reader, SlotsOrderedByFilamentNumber) {
  // The numbers arrive as 3, 1 and none. The slots are counted after sorting, so a slot is the
  // place in the sorted list and not in the file.
  const auto data = read({{SLICE, config(plate(fil("3", "#333333", "PLA", "3") + fil("1", "#111111", "PLA", "1") +
                                               "<filament color=\"#000000\" type=\"TPU\" used_g=\"2\"/>"))}});
  ASSERT_TRUE(data);
  ASSERT_EQ(data->filaments.size(), 3u);
  // A filament without id counts as number 0.
  EXPECT_EQ(data->filaments[0].id, 0);
  EXPECT_EQ(data->filaments[0].type, "TPU");
  EXPECT_EQ(data->filaments[1].id, 1);
  EXPECT_EQ(data->filaments[1].slot, 2);
  EXPECT_EQ(data->filaments[2].id, 3);
  EXPECT_EQ(data->filaments[2].slot, 3);
}

TEST_F(Reader, PlateNumbers) {
  // The first plate has no index and takes its position. 2.9 is cut to 2 and not rounded to 3. An
  // index of 0 or one that is no number falls back to the position, but a negative one stands: -7
  // and not 6.
  const auto data = read({{SLICE, config(plate(fil("1", "#111111", "PLA", "1")) +
                                         plate(meta("index", "2.9") + fil("1", "#111111", "PLA", "1")) +
                                         plate(meta("index", "0") + fil("1", "#111111", "PLA", "1")) +
                                         plate(meta("index", "x") + fil("1", "#111111", "PLA", "1")) +
                                         plate(meta("index", "1e300") + fil("1", "#111111", "PLA", "1")) +
                                         plate(meta("index", "-7") + fil("1", "#111111", "PLA", "1")))}});
  ASSERT_TRUE(data);
  ASSERT_EQ(data->plates.size(), 6u);
  EXPECT_EQ(data->plates[0].plate, 1);
  EXPECT_EQ(data->plates[1].plate, 2);
  EXPECT_EQ(data->plates[2].plate, 3);
  EXPECT_EQ(data->plates[3].plate, 4);
  EXPECT_EQ(data->plates[4].plate, 5);  // beyond whole numbers: the position
  EXPECT_EQ(data->plates[5].plate, -7);
}

TEST_F(Reader, WeightOnlySlot) {
  // No plate lists a filament, so the plate weights are added into a single slot: 10.0 + 6.8 =
  // 16.8. The settings hold no colours, yet they still supply profile and vendor.
  const auto data =
      read({{SLICE, config(plate(meta("weight", "10.0")) + plate(meta("weight", "6.8")))},
            {PROJECT, R"({"filament_settings_id": ["Bambu PLA Basic @BBL P1S"], "filament_vendor": ["Bambu Lab"]})"}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->source, "slice");
  ASSERT_EQ(data->filaments.size(), 1u);
  const auto& s = data->filaments[0];
  EXPECT_EQ(s.slot, 1);
  EXPECT_EQ(s.grams, 16.8);
  EXPECT_EQ(s.hex, std::nullopt);
  EXPECT_EQ(s.type, std::nullopt);
  // Stays absent instead of 0, which would stand for a filament element without an id.
  EXPECT_EQ(s.id, std::nullopt);
  EXPECT_EQ(s.profile, "Bambu PLA Basic");  // from the first entry
  EXPECT_EQ(s.vendor, "Bambu Lab");
  // The id and usage keys are left out when they have no value, while colour, type and parent are
  // written as null.
  EXPECT_EQ(support::json::dumps(app::print_data::to_json(s)),
            "{\"slot\": 1, \"grams\": 16.8, \"hex\": null, \"type\": null, \"profile\": \"Bambu PLA Basic\", "
            "\"parent\": null, \"vendor\": \"Bambu Lab\"}");
}

TEST_F(Reader, SliceResultsWithoutFilamentOrWeightFallBackToProject) {
  // A print time alone is not enough for slice results; a filament or a plate weight is needed.
  const std::string slice = config(plate(meta("prediction", "600")));
  EXPECT_FALSE(read({{SLICE, slice}}));
  const auto data = read({{SLICE, slice}, {PROJECT, R"({"filament_colour": ["#ABCDEF"]})"}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->source, "project");
  // The 600 s of the unused slice results must not show up next to data from the project.
  EXPECT_EQ(data->hours, std::nullopt);
}

TEST_F(Reader, NumbersThatAreNoNumbers) {
  // Weights and times are read leniently: text, "inf" and "nan" all count as 0 and the file stays
  // usable. Blanks around a number and an exponent are accepted.
  const auto data =
      read({{SLICE, config(plate(meta("prediction", "abc") + fil("1", "#111111", "PLA", "abc") +
                                 fil("2", "#222222", "PLA", " 2.5 ") + fil("3", "#333333", "PLA", "inf") +
                                 fil("4", "#444444", "PLA", "nan") + fil(" 5 ", "#555555", "PLA", "1e1")))}});
  ASSERT_TRUE(data);
  // The result is 0.0 and not absent, because the file still counts as sliced.
  EXPECT_EQ(data->hours, 0.0);
  ASSERT_EQ(data->filaments.size(), 5u);
  EXPECT_EQ(data->filaments[0].grams, 0.0);
  EXPECT_EQ(data->filaments[1].grams, 2.5);
  EXPECT_EQ(data->filaments[2].grams, 0.0);
  EXPECT_EQ(data->filaments[3].grams, 0.0);
  EXPECT_EQ(data->filaments[4].id, 5);
  EXPECT_EQ(data->filaments[4].grams, 10.0);
  // The unusable weights add nothing: 2.5 + 10.0 = 12.5. A single "nan" let through would make the
  // whole sum "nan".
  EXPECT_EQ(data->plates[0].grams, 12.5);
}

// The filament number is read strictly, unlike the weights, because slots and profiles are found
// by it. A fraction, a blank text and a number beyond 64 bits each refuse the whole file.
TEST_F(Reader, FilamentNumberThatIsNoIntegerMakesTheFileAbsent) {
  EXPECT_FALSE(read({{SLICE, config(plate(fil("1.5", "#111111", "PLA", "1")))}}));
  EXPECT_FALSE(read({{SLICE, config(plate(fil(" ", "#111111", "PLA", "1")))}}));
  EXPECT_FALSE(read({{SLICE, config(plate(fil("99999999999999999999", "#111111", "PLA", "1")))}}));
}

TEST_F(Reader, SkippedObjectsDoNotNameParts) {
  // Only skipped="true" leaves an object out. "false" and a missing attribute both keep it.
  const auto data =
      read({{SLICE, config(plate("<object name=\"A\" skipped=\"false\"/><object name=\"B\" skipped=\"true\"/>"
                                 "<object name=\"C\"/>" +
                                 fil("1", "#111111", "PLA", "1")))}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->filaments[0].usage, "A, C");
}

TEST_F(Reader, PlatesAtAnyDepthChildrenDirectOnly) {
  // The plate is found below an extra element, but within a plate only direct children count:
  // filament 9 inside "x" gives no slot.
  const auto data = read({{SLICE, config("<group>" +
                                         plate(meta("prediction", "3600") + "<x>" + fil("9", "#999999", "PLA", "9") +
                                               "</x>" + fil("1", "#111111", "PLA", "1")) +
                                         "</group>")}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->hours, 1.0);
  ASSERT_EQ(data->filaments.size(), 1u);
  EXPECT_EQ(data->filaments[0].id, 1);
}

// Elements in a namespace are other elements than the plain ones.
TEST_F(Reader, NamespacedElementsDoNotMatch) {
  // Serves as a marker: a result from "project" shows that no plate was recognised in the slice
  // results.
  const std::string project = R"({"filament_colour": ["#ABCDEF"]})";
  // A default namespace on the document: no plain "plate" element at all.
  auto data = read({{SLICE, "<config xmlns=\"urn:x\">" +
                                plate(meta("prediction", "60") + fil("1", "#111111", "PLA", "1")) + "</config>"},
                    {PROJECT, project}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->source, "project");
  // A prefixed plate is not a plate; nor is a plate's prefixed filament a filament.
  data =
      read({{SLICE, "<config xmlns:b=\"urn:b\"><b:plate>" + fil("1", "#111111", "PLA", "1") + "</b:plate>" +
                        plate("<b:filament id=\"2\" used_g=\"3\"/>" + fil("1", "#111111", "PLA", "1")) + "</config>"},
            {PROJECT, project}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->source, "slice");
  // Only the plain plate counts, though the prefixed one holds a plain filament.
  ASSERT_EQ(data->plates.size(), 1u);
  ASSERT_EQ(data->filaments.size(), 1u);
  EXPECT_EQ(data->filaments[0].id, 1);
  // A namespace undone with xmlns="" inside brings plain elements back.
  data = read({{SLICE, "<config xmlns=\"urn:x\"><inner xmlns=\"\">" + plate(fil("1", "#111111", "PLA", "1")) +
                           "</inner></config>"}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->source, "slice");
  // A prefixed attribute is not the plain attribute.
  data =
      read({{SLICE, "<config xmlns:b=\"urn:b\"><plate><filament b:id=\"7\" id=\"1\" used_g=\"1\"/></plate></config>"}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->filaments[0].id, 1);
}

TEST_F(Reader, XmlThatIsNotWellFormedMakesTheFileAbsent) {
  const std::string body = plate(fil("1", "#111111", "PLA", "1"));
  // The same plate in a proper document is read, so each failure below is due to the damage alone.
  EXPECT_TRUE(read({{SLICE, config(body)}}));
  for (const std::string& bad : std::vector<std::string>{
           "<config>" + body + "</config><config/>",                                      // two root elements
           "<config>" + body + "</config>junk",                                           // text after the root
           std::string("<config><plate><filament id=\"1\" id=\"2\"/></plate></config>"),  // repeated attribute
           "<config><u:plate>" + body + "</u:plate></config>",                            // prefix not declared
           "<config>\x01" + body + "</config>",                                           // control character
           "<config>\xC3" + body + "</config>",                                           // not UTF-8
           std::string(),                                                                 // empty
       }) {
    // The project settings are good, so a reader that treated damaged slice results as missing
    // would return the project. Damage must refuse the file instead.
    EXPECT_FALSE(read({{SLICE, bad}, {PROJECT, R"({"filament_colour": ["#ABCDEF"]})"}})) << bad;
  }
}

// Elements nested past the bound make the entry damaged; the slicers' own
// files stay far below it, and a plate at the bound still counts.
TEST_F(Reader, XmlNestedTooDeepMakesTheFileAbsent) {
  // Puts the given number of elements around the content. Since plates are found at any depth, the
  // wrappers change the depth and nothing else.
  const auto nested = [](std::size_t wrappers, const std::string& inner) {
    std::string open, close;
    for (std::size_t i = 0; i < wrappers; ++i) {
      open += "<g>";
      close += "</g>";
    }
    return open + inner + close;
  };
  const std::string body = plate(meta("prediction", "3600") + fil("1", "#111111", "PLA", "1"));
  // config (1) + wrappers + plate + filament: the filament sits at the bound.
  const std::size_t at_bound = support::xml::MAX_DEPTH - 3;
  EXPECT_TRUE(read({{SLICE, config(nested(at_bound, body))}}));
  // One more wrapper puts the filament a single level past the bound.
  EXPECT_FALSE(read({{SLICE, config(nested(at_bound + 1, body))}}));
  // Far past the bound the answer must be the same refusal; a parser that recursed through all
  // levels could run out of stack.
  EXPECT_FALSE(read({{SLICE, config(nested(100000, body))}}));
  // Opening and closing brackets balance at 100001 each, so the JSON is well formed and its depth
  // is the only reason to refuse it.
  EXPECT_FALSE(read({{SLICE, config(body)}, {PROJECT, "[" + std::string(100000, '[') + std::string(100001, ']')}}))
      << "project settings nested too deep";
}

// ---------------------------------------------------------------------------
// Damaged archives

TEST_F(Reader, DamagedEntryChecksumMakesTheFileAbsent) {
  const std::string slice = config(plate(meta("prediction", "3600") + fil("1", "#FF0000", "PLA", "5")));
  const auto path = dir_ / "crc.3mf";
  // Stored, not deflated, so that the digits can be found and changed directly in the bytes of the
  // file.
  write_zip(path, {{SLICE, slice, true}});
  // The archive has to be readable before the change, or the refusal at the end would prove
  // nothing.
  ASSERT_TRUE(read_print_data(path));
  std::string bytes = print_data_test::read_file(path);
  const auto at = bytes.find("3600");
  ASSERT_NE(at, std::string::npos);
  // One digit replaces another, so sizes and offsets in the archive stay right and the XML stays
  // well formed. Only the checksum can reveal the change.
  bytes[at] = '7';  // the stored content changes, its checksum does not
  print_data_test::write_file(path, bytes);
  EXPECT_FALSE(read_print_data(path));
}

TEST_F(Reader, ZipBombReadsAsBrokenFile) {
  // Deflated, the entry is small; unpacked it exceeds the cap by one byte.
  std::string huge(app::print_data::zip::MAX_ENTRY_BYTES + 1, ' ');
  // Blanks after the closing brace are allowed in JSON, so the content would be valid project
  // settings and only its size speaks against it.
  const std::string head = "{\"filament_colour\": [\"#FFFFFF\"]}";
  huge.replace(0, head.size(), head);
  const auto path = dir_ / "bomb.3mf";
  write_zip(path, {{PROJECT, huge}});
  // Frees the large text before the archive is read.
  huge.clear();
  huge.shrink_to_fit();
  // Below 1 MiB on disk: the size of the file gives no hint of the unpacked size, so the cap must
  // hold while unpacking.
  EXPECT_LT(std::filesystem::file_size(path), 1u << 20);
  EXPECT_FALSE(read_print_data(path));
}

TEST_F(Reader, ReadingStopsAtTheCap) {
  const auto path = dir_ / "cap.3mf";
  // One entry is deflated and one stored, so the cap is tried on both ways of reading.
  write_zip(path, {{"a", std::string(1000, 'x')}, {"b", std::string(1000, 'y'), true}});
  const auto archive = app::print_data::zip::Archive::open(path);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->read(0)->size(), 1000u);
  // The cap is inclusive: 1000 bytes pass at a cap of 1000.
  EXPECT_EQ(archive->read(0, 1000)->size(), 1000u);
  // One byte too many gives no value at all, not the first 999 bytes.
  EXPECT_FALSE(archive->read(0, 999));
  EXPECT_FALSE(archive->read(1, 999));
  // The archive has the indexes 0 and 1; one past the end gives no value.
  EXPECT_FALSE(archive->read(2));
}

}  // namespace
