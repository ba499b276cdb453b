// Colour codes, typed prices and the filament list readers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/costing/filaments.h"
#include "app/db/rows.h"
#include "sql/connection.h"

namespace {

namespace fil = app::costing::filaments;
using std::nullopt;
using Codes = std::vector<std::string>;

// Outer blanks, a missing # and lowercase are repaired. Anything but six hex digits is refused,
// including the three and eight digit forms and a blank after the #.
TEST(ColourCodes, NormalizeHex) {
  EXPECT_EQ(fil::normalize_hex("  #ff8800 "), "#FF8800");
  EXPECT_EQ(fil::normalize_hex("FF8800"), "#FF8800");
  for (const char* bad : {"#F80", "#FF8800AA", "rot", "# FF8800", "0xFF8800", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(fil::normalize_hex(bad), nullopt);
  }
  EXPECT_EQ(fil::normalize_hex(nullopt), nullopt);
}

// Duplicates are dropped after normalizing, so "#aabbcc, AABBCC" is one code. At most four codes
// are kept, yet those beyond the fourth are still checked: a fifth valid one is cut off, a fifth
// invalid one voids the list. No codes at all is an empty list, not a failure.
TEST(ColourCodes, ParseHexList) {
  struct Case {
    const char* in;
    std::optional<Codes> out;
  };
  const Case cases[] = {
      {"#aabbcc, AABBCC", Codes{"#AABBCC"}},
      {"#111111/#222222 | 333333", Codes{"#111111", "#222222", "#333333"}},
      {"#111111;#222222;#333333;#444444;#555555", Codes{"#111111", "#222222", "#333333", "#444444"}},
      {"#111111;#222222;#333333;#444444;nope", nullopt},
      {"", Codes{}},
      {" ;,/| ", Codes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fil::parse_hex_list(c.in), c.out);
  }
}

// The stored form joins the codes with semicolons. Unlike the list parser, this gives nullopt for
// empty input as well, so a caller cannot tell "nothing entered" from "bad code" by the result.
TEST(ColourCodes, NormalizeHexMultiRejectsTheWholeListForOneBadCode) {
  EXPECT_EQ(fil::normalize_hex_multi("#ff0000 #0000ff"), "#FF0000;#0000FF");
  EXPECT_EQ(fil::normalize_hex_multi(""), nullopt);
  EXPECT_EQ(fil::normalize_hex_multi("#ff0000 blau"), nullopt);
  EXPECT_EQ(fil::normalize_hex_multi(nullopt), nullopt);
}

TEST(ColourCodes, SwatchCss) {
  EXPECT_EQ(fil::swatch_css(nullopt), "transparent");
  EXPECT_EQ(fil::swatch_css(""), "transparent");
  EXPECT_EQ(fil::swatch_css("#ff0000;nope"), "transparent");
  EXPECT_EQ(fil::swatch_css("#ff0000"), "#FF0000");
  // Neighbouring colours share a stop, which gives hard edges instead of a blend. Three colours
  // put the stops at 1/3 and 2/3, rounded to 33% and 67%.
  EXPECT_EQ(fil::swatch_css("#111111;#222222;#333333"),
            "linear-gradient(135deg, #111111 0% 33%, #222222 33% 67%, #333333 67% 100%)");
}

// Once a comma is present it is the decimal mark and dots are grouping: "1.234,50" is 1234.5, and
// "1,234.50" therefore reads as 1.2345. Without a comma the dot is the decimal mark, as in "12.5".
// Zero is a valid price; negative values, infinities and overflow such as "1e999" are not.
TEST(Prices, ParsePrice) {
  struct Case {
    const char* in;
    std::optional<double> out;
  };
  const Case cases[] = {
      {"24,99 \u20ac", 24.99}, {"1.234,50", 1234.5}, {"12.5", 12.5},      {"1,234.50", 1.2345}, {"0", 0.0},
      {"-3", nullopt},         {"abc", nullopt},     {"1,2,3", nullopt},  {"", nullopt},        {"inf", nullopt},
      {"nan", nullopt},        {"1_000", nullopt},   {"1\t000", nullopt}, {"1e999", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fil::parse_price(c.in), c.out);
  }
}

// The columns allow NULL so that rows without a manufacturer or colour can be stored.
class FilamentDb : public ::testing::Test {
 protected:
  sql::Connection db{":memory:"};
  void SetUp() override {
    db.execute(
        "CREATE TABLE filaments (id INTEGER PRIMARY KEY, manufacturer TEXT, material TEXT, color TEXT, "
        "color_hex TEXT, price_per_kg REAL)");
  }
  std::int64_t add(const char* manufacturer, const char* material, const char* color,
                   std::optional<std::string> hex = nullopt, std::optional<double> price = nullopt) {
    return db
        .execute(
            "INSERT INTO filaments (manufacturer, material, color, color_hex, price_per_kg) "
            "VALUES (?, ?, ?, ?, ?)",
            {manufacturer, material, color, hex, price})
        .lastrowid();
  }
};

// With case ignored, "A" and "a" are one manufacturer and the material decides between them: petg
// before PLA. In plain byte order the capital P would come first.
TEST_F(FilamentDb, ListOrderIgnoresAsciiCase) {
  add("b", "PLA", "Rot");
  add("A", "petg", "Blau");
  add("a", "PLA", "rot");
  std::vector<std::string> order;
  for (const auto& row : fil::list_filaments(db)) order.push_back(app::db::shown_text(row, "material"));
  EXPECT_EQ(order, (std::vector<std::string>{"petg", "PLA", "PLA"}));
}

TEST_F(FilamentDb, ColourNames) {
  auto names = fil::color_hex_by_name(db);
  // The size is asserted before indexing. With no filaments stored, the basic colours alone are
  // returned.
  ASSERT_EQ(names.size(), fil::BASIC_COLOR_HEX.size());
  EXPECT_EQ(names[5], (std::pair<std::string, std::string>{"rot", "#DC2626"}));

  // The name is trimmed and lowercased, so " Rot " replaces the code of the basic colour "rot" and
  // keeps its position 5.
  add("B", "PLA", " Rot ", "#AA0000");
  add("A", "PLA", "Blau", "#0000AA");
  // Same name as the row before it: manufacturer A comes first in list order, so its #0000AA wins.
  add("C", "PLA", "Blau", "#0000CC");
  add("A", "PLA", "Mitternacht", "#111111;#222222");
  add("A", "PLA", "Ohne Code");
  names = fil::color_hex_by_name(db);
  // Only "mitternacht" is new and goes to the end; the filament without a code adds no entry.
  ASSERT_EQ(names.size(), fil::BASIC_COLOR_HEX.size() + 1);
  EXPECT_EQ(names[5].second, "#AA0000");
  EXPECT_EQ(names[6], (std::pair<std::string, std::string>{"blau", "#0000AA"}));
  EXPECT_EQ(names.back(), (std::pair<std::string, std::string>{"mitternacht", "#111111;#222222"}));
}

TEST_F(FilamentDb, PickerEntriesKeepMissingValues) {
  add("A", "PLA", "Rot", nullopt, nullopt);
  // A row as an old migration seeded it: no manufacturer, no colour.
  db.execute("INSERT INTO filaments (material, price_per_kg) VALUES ('PETG', 20)");
  // The row without a manufacturer sorts first although it was inserted second, so entries[1] is
  // the filament with id 1.
  const auto entries = fil::filaments_for_form(db);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].manufacturer, nullopt);
  EXPECT_EQ(entries[0].material, "PETG");
  EXPECT_EQ(entries[1].hex, nullopt);
  EXPECT_EQ(entries[1].price, nullopt);
  // Missing values must reach the form as JSON null, not as an empty string or a price of 0.
  EXPECT_EQ(entries[1].to_json().dump(),
            R"({"id":1,"manufacturer":"A","material":"PLA","color":"Rot","hex":null,"price":null})");
}

}  // namespace
