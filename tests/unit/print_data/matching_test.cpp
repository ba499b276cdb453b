// Matching of slicer filament slots to stored filaments: the attempts that
// narrow the candidates and the scores that rank them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/print_data/matching.h"
#include "print_data_test_support.h"

namespace {

using app::print_data::FilamentScore;
using app::print_data::profile_material;
using app::print_data::Rgb;
using app::print_data::detail::_norm;
using app::print_data::detail::_rgb;
using Opt = std::optional<std::string_view>;

TEST(Norm, UpperCaseLettersAndDigitsOnly) {
  EXPECT_EQ(_norm("PLA+ Basic-Matte 2.0"), "PLABASICMATTE20");
  // The literal is split after \x9F because the following e is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(_norm("Stra\xC3\x9F"
                  "e"),
            "STRASSE");                    // sharp s becomes two letters
  // The umlaut is dropped and not replaced by a plain letter, so a spelling with "u" normalises
  // differently.
  EXPECT_EQ(_norm("Gr\xC3\xBCn"), "GRN");  // umlauts go
  EXPECT_EQ(_norm(std::nullopt), "");
  EXPECT_EQ(_norm(""), "");
}

// The views point at string literals, which outlive the parameter table. An absent vendor and an
// absent profile are cases of their own here.
struct MaterialCase {
  Opt profile;
  Opt vendor;
  const char* material;
};

class ProfileMaterial : public ::testing::TestWithParam<MaterialCase> {};

TEST_P(ProfileMaterial, Table) {
  const MaterialCase& c = GetParam();
  EXPECT_EQ(profile_material(c.profile, c.vendor), c.material);
}

// Leading words are removed while their normalised form begins the normalised vendor name or is a
// general vendor word, and the first other word stops this. A lone dash normalises to empty text,
// which begins any vendor name, so it goes only when a vendor is given. The remaining words keep
// their spelling and are joined by single spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileMaterial,
    ::testing::Values(MaterialCase{"Bambu PLA Basic", "Bambu Lab", "PLA Basic"},
                      MaterialCase{"Generic", std::nullopt, ""},              // vendor words only
                      MaterialCase{"Bambu Lab PLA", "Bambu Lab", "Lab PLA"},  // LAB does not begin BAMBULAB
                      MaterialCase{"Poly Terra PLA", "Polymaker", "Terra PLA"},
                      MaterialCase{"Poly Terra PLA", std::nullopt, "Poly Terra PLA"},
                      MaterialCase{"Bambu3D PLA", std::nullopt, "Bambu3D PLA"},  // whole words only
                      MaterialCase{"  eSUN \t PLA+   Silk ", "eSUN", "PLA+ Silk"},
                      MaterialCase{"- PLA", "Sunlu", "PLA"},  // a word without letters goes when a vendor is given
                      MaterialCase{"- PLA", std::nullopt, "- PLA"},
                      MaterialCase{"PLA Generic", std::nullopt, "PLA Generic"},  // only leading words
                      MaterialCase{std::nullopt, "Sunlu", ""}));

TEST(Rgb, ColourCodes) {
  // Leading hash signs are skipped and the first six hex digits are read, so an alpha value or a
  // second colour after them is ignored.
  EXPECT_EQ(_rgb("#FF000080"), (Rgb{255, 0, 0}));
  EXPECT_EQ(_rgb("##00ff7F"), (Rgb{0, 255, 127}));
  EXPECT_EQ(_rgb("#FF0000;#00FF00"), (Rgb{255, 0, 0}));
  EXPECT_EQ(_rgb("123456"), (Rgb{0x12, 0x34, 0x56}));
  // The three-digit short form is not expanded; it counts as unreadable.
  EXPECT_EQ(_rgb("#F00"), std::nullopt);
  EXPECT_EQ(_rgb(""), std::nullopt);
  EXPECT_EQ(_rgb(std::nullopt), std::nullopt);
  EXPECT_EQ(_rgb("#GG0000"), std::nullopt);
  // Six two-byte letters: long enough in characters and in bytes, but none of them is a hex digit.
  EXPECT_EQ(_rgb("#\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"), std::nullopt);
}

// The stored filaments of the examples (id: manufacturer, material, colour).
class Guess : public ::testing::Test {
 protected:
  void SetUp() override {
    print_data_test::add_filament(db_, 1, "Sunlu", "PLA", "#FFFFFF");
    print_data_test::add_filament(db_, 2, "Bambu Lab", "PLA Basic", "#F5F5F5");
    print_data_test::add_filament(db_, 3, "Bambu Lab", "PLA Matte", "#FFFFFF");
  }
  // GoogleTest builds a new fixture for each test, so rows added in one test do not reach another
  // and the ids can be reused.
  sql::Connection db_ = print_data_test::filament_db();
};

struct GuessCase {
  const char* what;
  Opt hex, typ, profile, vendor, parent;
  // The attempt that first found candidates. In the cases here 1 is the profile material matched
  // exactly, 2 a stored material occurring inside it, 3 the parent profile matched exactly, 5 the
  // type matched exactly and 6 the type as a prefix.
  int attempt;  // 0: no candidate
  std::vector<std::int64_t> candidates;
  // One score for each candidate, in the same order. The fields are colour distance, 0 for a
  // fitting vendor, 0 for a "Basic" material, length of the material name as stored, and id. They
  // are compared from left to right and the smallest wins.
  std::vector<FilamentScore> scores;
  std::optional<std::int64_t> best;
};

// Joins the fixture with its stored rows and the table parameter, so each case runs against the
// same three filaments.
class GuessTable : public Guess, public ::testing::WithParamInterface<GuessCase> {};

TEST_P(GuessTable, AttemptsAndScores) {
  const GuessCase& c = GetParam();
  const auto g = app::print_data::explain_guess(db_, c.hex, c.typ, c.profile, c.vendor, c.parent);
  EXPECT_EQ(g.attempt, c.attempt) << c.what;
  EXPECT_EQ(g.candidates, c.candidates) << c.what;
  EXPECT_EQ(g.scores, c.scores) << c.what;
  // Must stop here on a mismatch, since the next lines would otherwise dereference an empty
  // result.
  ASSERT_EQ(g.best.has_value(), c.best.has_value()) << c.what;
  if (c.best) {
    EXPECT_EQ((*g.best)["id"].as_int(), *c.best) << c.what;
  }
  // The short form must agree with the explained one on whether there is a match; which row it
  // returns is not compared here.
  const auto plain = app::print_data::guess_filament(db_, c.hex, c.typ, c.profile, c.vendor, c.parent);
  EXPECT_EQ(plain.has_value(), c.best.has_value());
}

// Stands in for the distance when a colour cannot be read, on the slot's side or on the stored
// row's side.
constexpr std::int64_t NO = app::print_data::NO_COLOUR_DISTANCE;
// Distance of #F5F5F5 from #FFFFFF: 3 * 10^2.
constexpr std::int64_t NEAR_WHITE = 300;

// An earlier attempt beats a better colour: in the first case row 2 wins at distance 300 although
// rows 1 and 3 are pure white, because it alone has the exact material. For the type "PL" all
// three rows compete; rows 1 and 3 tie up to the length, and 3 beats 9. For "PLA Basic Matte" both
// PLA and PLABASIC occur in the profile and the longer one is kept. The vendor only affects the
// score, so the unreadable colour case still finds row 1 from another maker.
INSTANTIATE_TEST_SUITE_P(
    Examples, GuessTable,
    ::testing::Values(
        GuessCase{"profile names the material exactly",
                  "#FFFFFF",
                  "PLA",
                  "Bambu PLA Basic",
                  "Bambu Lab",
                  std::nullopt,
                  1,
                  {2},
                  {{NEAR_WHITE, 0, 0, 9, 2}},
                  2},
        GuessCase{"generic profile",
                  "#FFFFFF",
                  "PLA",
                  "Generic PLA",
                  std::nullopt,
                  std::nullopt,
                  1,
                  {1},
                  {{0, 1, 1, 3, 1}},
                  1},
        GuessCase{
            "type only", "#FFFFFF", "PLA", std::nullopt, std::nullopt, std::nullopt, 5, {1}, {{0, 1, 1, 3, 1}}, 1},
        GuessCase{"type as prefix",
                  "#FFFFFF",
                  "PL",
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  6,
                  {1, 2, 3},
                  {{0, 1, 1, 3, 1}, {NEAR_WHITE, 1, 0, 9, 2}, {0, 1, 1, 9, 3}},
                  1},
        GuessCase{"profile says more than the material",
                  "#FFFFFF",
                  "PLA",
                  "Bambu PLA Basic Matte",
                  "Bambu Lab",
                  std::nullopt,
                  2,
                  {2},
                  {{NEAR_WHITE, 0, 0, 9, 2}},
                  2},
        GuessCase{"parent decides when the profile is vendor words only",
                  "#FFFFFF",
                  "PETG",
                  "Generic",
                  std::nullopt,
                  "Bambu PLA Matte",
                  3,
                  {3},
                  {{0, 1, 1, 9, 3}},
                  3},
        GuessCase{"nothing fits", "#FFFFFF", "ABS", "Generic ABS", std::nullopt, std::nullopt, 0, {}, {}, std::nullopt},
        GuessCase{"slot colour unreadable",
                  "#FFF",
                  "PLA",
                  std::nullopt,
                  "Bambu Lab",
                  std::nullopt,
                  5,
                  {1},
                  {{NO, 1, 1, 3, 1}},
                  1},
        GuessCase{"nothing given",
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  0,
                  {},
                  {},
                  std::nullopt}));

TEST_F(Guess, ColourWinsWithinTheMaterialThenVendorBasicLengthId) {
  print_data_test::add_filament(db_, 10, "Sunlu", "PETG", "#000000");
  // Red differs by 0x10, which is 16, so the squared distance is 256.
  print_data_test::add_filament(db_, 11, "Elegoo", "PETG", "#100000");
  print_data_test::add_filament(db_, 12, "Elegoo", "PETG", "#000000");
  print_data_test::add_filament(db_, 13, "Elegoo", "PETG Basic", "#000000");
  print_data_test::add_filament(db_, 14, "Elegoo", "PETG+", "#000000");  // normalises like PETG
  print_data_test::add_filament(db_, 15, "Elegoo", "PETG", nullptr);
  // eq on PETG: rows 10, 11, 12, 14, 15 (13 is PETGBASIC).
  auto g = app::print_data::explain_guess(db_, "#000000", "PETG", std::nullopt, "ELEGOO", std::nullopt);
  EXPECT_EQ(g.attempt, 5);
  EXPECT_EQ(g.candidates, (std::vector<std::int64_t>{10, 11, 12, 14, 15}));
  // The vendor is compared without regard to letter case. Row 14 scores length 5 because the plus
  // sign counts, although both names normalise to PETG.
  EXPECT_EQ(g.scores,
            (std::vector<FilamentScore>{
                {0, 1, 1, 4, 10}, {256, 0, 1, 4, 11}, {0, 0, 1, 4, 12}, {0, 0, 1, 5, 14}, {NO, 0, 1, 4, 15}}));
  // Rows 10, 12 and 14 share distance 0. Row 10 drops out on the vendor, and row 12 beats row 14
  // by length 4 against 5.
  EXPECT_EQ((*g.best)["id"].as_int(), 12);
  // Without a vendor the shorter name and then the lower id decide.
  g = app::print_data::explain_guess(db_, "#000000", "PETG", std::nullopt, std::nullopt, std::nullopt);
  // Now no row fits a vendor, so rows 10 and 12 are equal up to the length and the id settles it.
  EXPECT_EQ((*g.best)["id"].as_int(), 10);
  // The whole row comes back.
  EXPECT_EQ((*g.best)["manufacturer"].as_text(), "Sunlu");
}

TEST_F(Guess, VendorFitsWhenOneNameBeginsTheOther) {
  print_data_test::add_filament(db_, 20, "Poly", "ASA", "#000000");
  print_data_test::add_filament(db_, 21, "Polymaker Europe", "ASA", "#000000");
  // Empty text begins every name, so a missing manufacturer has to be ruled out explicitly or it
  // would fit any vendor.
  print_data_test::add_filament(db_, 22, "", "ASA", "#000000");
  const auto g = app::print_data::explain_guess(db_, "#000000", "ASA", std::nullopt, "Polymaker", std::nullopt);
  // The scores are indexed below, so a wrong count has to end the test first.
  ASSERT_EQ(g.scores.size(), 3u);
  EXPECT_EQ(g.scores[0][1], 0);  // POLYMAKER begins with POLY
  EXPECT_EQ(g.scores[1][1], 0);  // POLYMAKEREUROPE begins with POLYMAKER
  EXPECT_EQ(g.scores[2][1], 1);  // no manufacturer
}

TEST_F(Guess, InModeKeepsOnlyTheLongestAndNeedsThreeCharacters) {
  print_data_test::add_filament(db_, 30, "X", "PA", "#000000");
  print_data_test::add_filament(db_, 31, "X", "PA-CF", "#000000");
  print_data_test::add_filament(db_, 32, "X", "PAC", "#000000");
  // Profile material PACF12: PA is too short for "in", PAC and PACF occur; PACF is longer.
  auto g = app::print_data::explain_guess(db_, "#000000", std::nullopt, "PA-CF12", std::nullopt, std::nullopt);
  EXPECT_EQ(g.attempt, 2);
  EXPECT_EQ(g.candidates, (std::vector<std::int64_t>{31}));
  // "PA" is found by eq and prefix only.
  g = app::print_data::explain_guess(db_, "#000000", "PA", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(g.attempt, 5);
  // PACF and PAC also begin with PA, but the exact match comes first and leaves only row 30.
  EXPECT_EQ(g.candidates, (std::vector<std::int64_t>{30}));
  g = app::print_data::explain_guess(db_, "#000000", "P", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(g.attempt, 6);
  // The prefix P fits the three PLA rows from SetUp and the three rows added here.
  EXPECT_EQ(g.candidates.size(), 6u);
}

// An empty table gives no match instead of an error, even with a valid colour and type.
TEST(GuessEmpty, NoStoredFilaments) {
  sql::Connection db = print_data_test::filament_db();
  EXPECT_FALSE(app::print_data::guess_filament(db, "#FFFFFF", "PLA"));
}

}  // namespace
