// Slicer filament profiles per slot and the parts each slot prints.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/print_data/reader.h"
#include "print_data_test_support.h"
#include "support/json.h"

namespace {

using app::print_data::PrintSlot;
using support::json::Value;

// Fills in only the position and the filament number. The other fields keep the defaults of
// PrintSlot, so a profile, parent, vendor or usage that a test finds was put there by the call
// under test. The two numbers are passed separately because they may differ.
PrintSlot sliced_slot(std::int64_t slot, std::optional<std::int64_t> id) {
  PrintSlot s;
  s.slot = slot;
  s.id = id;
  return s;
}

TEST(Profiles, NamesParentsAndVendorsPerFilamentNumber) {
  // Slot 3 carries filament number 4. A lookup by position would give it the third profile "x";
  // the lookup by number finds nothing.
  std::vector<PrintSlot> slots = {sliced_slot(1, 1), sliced_slot(2, 2), sliced_slot(3, 4), sliced_slot(4, 0)};
  // Five parents stand against three profiles, so the list counts as framed: "process" and
  // "printer" go and number 1 reads "Parent A". With the frame left in, number 4 would wrongly
  // read "Parent C".
  const Value settings = Value::parse(R"({
        "filament_settings_id": ["Bambu PLA Basic @BBL X1C", "  Generic PETG @ P1S ", "x"],
        "inherits_group": ["process", "Parent A", "Parent B", "Parent C", "printer"],
        "filament_vendor": ["Bambu Lab", "", 0]
    })");
  app::print_data::detail::_add_profiles(slots, settings);
  EXPECT_EQ(slots[0].profile, "Bambu PLA Basic");
  EXPECT_EQ(slots[0].parent, "Parent A");
  EXPECT_EQ(slots[0].vendor, "Bambu Lab");
  // The text is cut at the "@" and trimmed on both sides, so the blanks around "Generic PETG" go
  // too.
  EXPECT_EQ(slots[1].profile, "Generic PETG");
  EXPECT_EQ(slots[1].parent, "Parent B");
  EXPECT_EQ(slots[1].vendor, std::nullopt);   // an empty entry
  EXPECT_EQ(slots[2].profile, std::nullopt);  // number 4: beyond the list
  EXPECT_EQ(slots[2].parent, std::nullopt);
  // Number 0 falls back to the slot position (4): beyond the lists as well.
  EXPECT_EQ(slots[3].profile, std::nullopt);
  // The flag tells that profiles were looked up, not that one was found: the last two slots have
  // it without a profile.
  for (const auto& s : slots) EXPECT_TRUE(s.has_profile);
}

TEST(Profiles, ParentListLengths) {
  // Keeps two profiles fixed and varies only the parent list. The argument is pasted in as raw
  // JSON, so a string needs its own quotes.
  const auto parents_of = [](const char* inherits) {
    std::vector<PrintSlot> slots = {sliced_slot(1, 1), sliced_slot(2, 2)};
    app::print_data::detail::_add_profiles(
        slots,
        Value::parse(std::string(R"({"filament_settings_id": ["a", "b"], "inherits_group": )") + inherits + "}"));
    return std::vector<std::optional<std::string>>{slots[0].parent, slots[1].parent};
  };
  using P = std::vector<std::optional<std::string>>;
  // 4 parents - 2 profiles = 2, the one difference that drops the first and the last entry. With
  // three parents the surplus "three" is just never reached.
  EXPECT_EQ(parents_of(R"(["p", "one", "two", "q"])"), (P{"one", "two"}));  // two longer: framed
  EXPECT_EQ(parents_of(R"(["one", "two", "three"])"), (P{"one", "two"}));   // one longer: as it is
  // An empty entry means no parent but keeps its place, so "two" stays with filament 2.
  EXPECT_EQ(parents_of(R"(["", "two"])"), (P{std::nullopt, "two"}));
  EXPECT_EQ(parents_of(R"("one")"), (P{std::nullopt, std::nullopt}));  // not a list
  EXPECT_EQ(parents_of("null"), (P{std::nullopt, std::nullopt}));
}

// A slot without a filament number still gets a profile instead of being passed over.
TEST(Profiles, WeightOnlySlotUsesTheFirstEntry) {
  std::vector<PrintSlot> slots = {sliced_slot(1, std::nullopt)};
  app::print_data::detail::_add_profiles(slots, Value::parse(R"({"filament_settings_id": ["First @X", "Second"]})"));
  EXPECT_EQ(slots[0].profile, "First");
}

TEST(Profiles, EntryText) {
  using app::print_data::at;
  // Indexes count from zero here, unlike filament numbers, which count from one.
  const Value list = Value::parse(R"(["@printer", "  a @ b @ c", 5, 1.5, true, false, null, ""])");
  // Cutting at the "@" leaves an empty text, which is still a value. The entry that was empty from
  // the start (index 7) gives no value, so the two must not be merged.
  EXPECT_EQ(at(list, 0), "");
  EXPECT_EQ(at(list, 1), "a");
  EXPECT_EQ(at(list, 2), "5");
  EXPECT_EQ(at(list, 3), "1.5");
  // A true entry becomes text with a capital T, while false gives no value at all.
  EXPECT_EQ(at(list, 4), "True");
  EXPECT_EQ(at(list, 5), std::nullopt);
  EXPECT_EQ(at(list, 6), std::nullopt);
  EXPECT_EQ(at(list, 7), std::nullopt);
  EXPECT_EQ(at(list, 8), std::nullopt);
  // A negative index does not count from the end of the list.
  EXPECT_EQ(at(list, -1), std::nullopt);
  EXPECT_EQ(at(Value::parse("\"abc\""), 0), std::nullopt);
}

// Two part names as the slicer gives them and the short forms expected in the same order. An
// absent name is expected as an empty text, not as a missing element.
struct ShortCase {
  std::optional<std::string> a, b;
  std::string short_a, short_b;
};

class ShortPartNames : public ::testing::TestWithParam<ShortCase> {};

// Both names go into one call because the result for one depends on the other: only a beginning
// they share is dropped.
TEST_P(ShortPartNames, Pairs) {
  const ShortCase& c = GetParam();
  EXPECT_EQ(app::print_data::short_part_names({c.a, c.b}), (std::vector<std::string>{c.short_a, c.short_b}));
}

// The shared beginning is cut only after a whole " - ": "Set - A - 1" and "Set - A - 2" leave "1"
// and "2", "Box - A" and "Box - AB" leave "A" and "AB", and "Teil A" and "Teil B" stay whole.
// Equal names keep everything, since nothing would be left to tell. Only one extension goes, so
// "Halter.obj.stl" becomes "Halter.obj".
INSTANTIATE_TEST_SUITE_P(
    Table, ShortPartNames,
    ::testing::Values(ShortCase{"Geh\xC3\xA4use - Deckel.stl", "Geh\xC3\xA4use - Boden.STL", "Deckel", "Boden"},
                      ShortCase{"Deckel.stl", "Boden.3mf", "Deckel", "Boden"},
                      ShortCase{"Teil A", "Teil B", "Teil A", "Teil B"},
                      ShortCase{"Set - A - 1", "Set - A - 2", "1", "2"}, ShortCase{"Box - A", "Box - AB", "A", "AB"},
                      ShortCase{"Box - A", "Box - A", "Box - A", "Box - A"}, ShortCase{"Box - A", "", "Box - A", ""},
                      ShortCase{"Box - A", std::nullopt, "Box - A", ""},
                      ShortCase{"Halter^2", "Halter.obj.stl", "Halter", "Halter.obj"},
                      // Extensions in any case, also with the long s that matches "s" ignoring case.
                      ShortCase{"Teil.STEP", "Rad.\xC5\xBFtp", "Teil", "Rad"},
                      // The prefix is compared by character, not by byte.
                      ShortCase{"\xC3\xA4 - x", "\xC3\xA4 - y", "x", "y"},
                      ShortCase{" Teil .stl ", "stl", "Teil", "stl"}));

// ---------------------------------------------------------------------------
// Usage through the reader

class Usage : public ::testing::Test {
 protected:
  // Without a model the entry is left out of the archive, which is a different case from an entry
  // that is present but broken.
  std::optional<app::print_data::PrintData> read(const std::string& slice, const std::optional<std::string>& model) {
    std::vector<print_data_test::Entry> entries = {{"Metadata/slice_info.config", slice}};
    if (model) entries.push_back({"Metadata/model_settings.config", *model});
    // The counter gives each call its own file, so one test can read several archives.
    const auto path = dir_ / ("u" + std::to_string(++n_) + ".3mf");
    print_data_test::write_zip(path, entries);
    return app::print_data::read_print_data(path);
  }
  print_data_test::TempDir dir_;
  int n_ = 0;
};

// Objects are placed inside the plate. With the default there are none, so a usage can then come
// only from the model settings.
std::string two_filaments(const std::string& objects = "") {
  return "<config><plate>" + objects +
         "<filament id=\"1\" color=\"#111111\" type=\"PLA\" used_g=\"1\"/>"
         "<filament id=\"2\" color=\"#222222\" type=\"PLA\" used_g=\"1\"/></plate></config>";
}

// An empty extruder leaves the element out for the object, but a part gets its element even with
// an empty value. Texts are not escaped, so names must not contain XML special characters.
std::string object(const std::string& name, const std::string& extruder, const std::vector<std::string>& parts = {}) {
  std::string s = "<object id=\"1\"><metadata key=\"name\" value=\"" + name + "\"/>";
  if (!extruder.empty()) s += "<metadata key=\"extruder\" value=\"" + extruder + "\"/>";
  for (const auto& p : parts) s += "<part id=\"2\"><metadata key=\"extruder\" value=\"" + p + "\"/></part>";
  return s + "</object>";
}

TEST_F(Usage, ModelObjectsAndParts) {
  // The second object names no extruder itself; its parts put it on filaments 1 and 2. Both names
  // lose the beginning they share.
  const auto data = read(two_filaments(), "<config>" + object("Geh\xC3\xA4use - Deckel.stl", "1") +
                                              object("Geh\xC3\xA4use - Boden.stl", "", {"1", "2"}) + "</config>");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->filaments[0].usage, "Deckel, Boden");
  EXPECT_EQ(data->filaments[1].usage, "Boden");
}

TEST_F(Usage, ExtruderZeroContributesAndPlateObjectsDecide) {
  const std::string slice =
      "<config><plate><object name=\"A\"/><object name=\"B\"/>"
      "<filament id=\"1\" used_g=\"1\"/><filament id=\"2\" used_g=\"1\"/></plate>"
      "<plate><object name=\"C\"/><filament id=\"2\" used_g=\"1\"/></plate></config>";
  // Extruder 0 and an empty extruder point to no certain filament, so the objects of the plates
  // are used: filament 1 is on the first plate only, filament 2 on both. "Model" appears nowhere.
  const auto data = read(slice, "<config>" + object("Model", "0", {"0", ""}) + "</config>");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->filaments[0].usage, "A, B");
  EXPECT_EQ(data->filaments[1].usage, "A, B, C");
}

TEST_F(Usage, NamesListedOnce) {
  const auto data = read(two_filaments(), "<config>" + object("Rad", "1", {"1"}) + object("Rad", "1") + "</config>");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->filaments[0].usage, "Rad");
  // Nothing refers to filament 2, so its usage is absent rather than an empty text.
  EXPECT_EQ(data->filaments[1].usage, std::nullopt);
}

TEST_F(Usage, CutAt120Characters) {
  // Names of 10 characters joined by ", ": 11 names give 10*11 + 2*10 = 130 characters.
  auto usage_of = [&](int names, int extra) {
    std::string model = "<config>";
    for (int i = 0; i < names; ++i) {
      // Starting at 10000 keeps each number at five digits and each name distinct; equal names
      // would be listed once and spoil the length. "Teil-" has no " - ", so the names are not
      // shortened either.
      std::string name = "Teil-" + std::to_string(10000 + i);
      if (i == 0) name += std::string(static_cast<std::size_t>(extra), 'x');
      model += object(name, "1");
    }
    const auto data = read(two_filaments(), model + "</config>");
    // "absent" tells a refused file from a slot without usage.
    return data ? data->filaments[0].usage.value_or("") : std::string("absent");
  };
  // 10 names: 118 characters; with 2 more in the first name exactly 120 stay whole.
  const std::string exactly = usage_of(10, 2);
  EXPECT_EQ(exactly.size(), 120u);
  EXPECT_EQ(exactly.back(), '9');
  const std::string cut = usage_of(10, 3);  // 121 characters
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  EXPECT_EQ(cut.size(), 117u + 3u);  // 117 characters and the ellipsis (three bytes)
  std::string whole = "Teil-10000xxx";
  for (int i = 1; i < 10; ++i) whole += ", Teil-" + std::to_string(10000 + i);
  // Checks the test's own arithmetic: 13 for the first name and 9 * 12 for the others with their
  // separators give 121.
  ASSERT_EQ(whole.size(), 121u);
  EXPECT_EQ(cut, whole.substr(0, 117) + "\xE2\x80\xA6");
}

TEST_F(Usage, CutCountsCharactersNotBytes) {
  std::string model = "<config>";
  // Each name has 6 characters in 9 bytes; 30 of them with separators make 238 characters, well
  // past the limit.
  for (int i = 0; i < 30; ++i) model += object("\xC3\xA4\xC3\xA4\xC3\xA4" + std::to_string(100 + i), "1");
  const auto data = read(two_filaments(), model + "</config>");
  ASSERT_TRUE(data);
  const std::string u = *data->filaments[0].usage;
  // 117 characters of which the umlauts take two bytes each, then the ellipsis.
  std::size_t chars = 0;
  // Continuation bytes in UTF-8 have the form 10xxxxxx. Counting the other bytes counts each
  // character once.
  for (unsigned char c : u) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 118u);
}

TEST_F(Usage, ExtruderThatIsNoIntegerMakesTheFileAbsent) {
  EXPECT_FALSE(read(two_filaments(), "<config>" + object("A", "x") + "</config>"));
  // "1.0" is refused although its value is whole; blanks around a whole number are accepted.
  EXPECT_FALSE(read(two_filaments(), "<config>" + object("A", "", {"1.0"}) + "</config>"));
  EXPECT_TRUE(read(two_filaments(), "<config>" + object("A", " 2 ") + "</config>"));
}

// The model settings are optional: leaving them out costs the usage, not the file.
TEST_F(Usage, NoModelNoObjects) {
  const auto data = read(two_filaments(), std::nullopt);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->filaments[0].usage, std::nullopt);
}

TEST(UsageDirect, ObjectsWithoutNamesFromPlates) {
  std::vector<PrintSlot> slots = {sliced_slot(1, 1)};
  // An absent and an empty name both count as no name, and a repeated filament number does no
  // harm.
  app::print_data::detail::_add_usage(slots, std::nullopt, {{{std::nullopt, std::string("")}, {1, 1}}});
  EXPECT_EQ(slots[0].usage, std::nullopt);
  app::print_data::detail::_add_usage(slots, std::nullopt, {{{std::nullopt, std::string("K"), std::string("K")}, {1}}});
  EXPECT_EQ(slots[0].usage, "K");
  // Called directly, broken model settings throw. The reader turns that into an absent file.
  EXPECT_THROW(app::print_data::detail::_add_usage(slots, std::string("<config>"), {}), std::invalid_argument);
}

}  // namespace
