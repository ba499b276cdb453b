// The two readings of typed decimal text and the German money notation.
#include "app/core/numbers.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

using app::numbers::format_euro_de;
using app::numbers::format_money_de;
using app::numbers::read_form_number;
using app::numbers::read_german_decimal;

constexpr double INF = std::numeric_limits<double>::infinity();

// The same texts through both readings: where they part is what keeps the
// form fields and the calculator's German input apart.
TEST(ReadingNumbers, FormReadingAndGermanReadingOfTheSameText) {
  struct Case {
    const char* text;
    std::optional<double> form;
    std::optional<double> german;
  } cases[] = {
      {"12,5", 12.5, 12.5},
      {"-0,5", -0.5, -0.5},
      {"+1,5", 1.5, 1.5},
      {"0,35", 0.35, 0.35},
      {"1.234", 1.234, 1.234},
      {"2,999", 2.999, 2.999},
      {"1,", 1.0, 1.0},
      {",5", 0.5, 0.5},
      {"+.5", 0.5, 0.5},
      {"5.", 5.0, 5.0},
      {"1e3", 1000.0, 1000.0},
      {"1E+3", 1000.0, 1000.0},
      {"1,5e-1", 0.15, 0.15},
      // Thousands points: only the German reading drops them, and it drops
      // every point once a comma is in the text.
      {"1.234,50", std::nullopt, 1234.5},
      {"1.234.567,89", std::nullopt, 1234567.89},
      {"1,234.5", std::nullopt, 1.2345},
      {"1.234.567", std::nullopt, std::nullopt},
      {"1,2,3", std::nullopt, std::nullopt},
      {"1.2.3", std::nullopt, std::nullopt},
      // White space: the form reading strips it, the German reading refuses it.
      {" 3 ", 3.0, std::nullopt},
      {"\t7\n", 7.0, std::nullopt},
      {"\xc2\xa0"
       "7",
       7.0, std::nullopt},
      {"1 234,5", std::nullopt, std::nullopt},
      // Beyond the range of a double: only the form reading refuses it.
      {"1e999", std::nullopt, INF},
      {"-1e999", std::nullopt, -INF},
      // No number in either reading.
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"12 €", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"e5", std::nullopt, std::nullopt},
      {"1e", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_form_number(std::string_view(c.text)), c.form) << "form: " << c.text;
    EXPECT_EQ(read_german_decimal(c.text), c.german) << "german: " << c.text;
  }
}

TEST(ReadingNumbers, FormReadingReadsCommaOrPointAndNothingElse) {
  struct Case {
    std::optional<std::string> in;
    std::optional<double> out;
  } cases[] = {
      {"0,35", 0.35},
      {" 12 ", 12.0},
      {"-3", -3.0},
      {"1e3", 1000.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"1,5e-1", 0.15},
      {"\xc2\xa0"
       "7\t",
       7.0},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1.234,5", std::nullopt},
      {"1,234.56", std::nullopt},
      {"12 €", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1_000", std::nullopt},
      {"1e999", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"--1", std::nullopt},
      {"\xd9\xa3", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto in = c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
    EXPECT_EQ(read_form_number(in), c.out) << c.in.value_or("<none>");
  }
}

TEST(FormatMoneyDe, Numbers) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {0.0, "0,00"},
      {-0.0, "0,00"},
      {1234.5, "1.234,50"},
      {-1234.567, "-1.234,57"},
      {1e6, "1.000.000,00"},
      {12345678.9, "12.345.678,90"},
      {-0.001, "-0,00"},
      {2.675, "2,67"},
      {1.005, "1,00"},
      {0.125, "0,12"},
      {0.375, "0,38"},
      {999.995, "1.000,00"},
      {5, "5,00"},
      {123, "123,00"},
      {-999.5, "-999,50"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_money_de(c.value), c.expected) << c.value;
}

TEST(FormatMoneyDe, TextIsReadLikeAFloat) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"", "0,00"},    {"12.5", "12,50"}, {" 7 ", "7,00"},       {"1e3", "1.000,00"},   {"1_000", "1.000,00"},
      {"-0", "-0,00"}, {"inf", "inf"},    {"1,5", std::nullopt}, {"abc", std::nullopt}, {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_money_de(std::string_view(c.text)), c.expected) << c.text;
}

TEST(FormatMoneyDe, TemplateValuesWithoutNumberComeBackUnchanged) {
  EXPECT_EQ(format_money_de(jinja::Value::none()).str(), "0,00");
  EXPECT_EQ(format_money_de(jinja::Value(false)).str(), "0,00");
  EXPECT_EQ(format_money_de(jinja::Value(true)).str(), "1,00");
  EXPECT_EQ(format_money_de(jinja::Value(1234)).str(), "1.234,00");
  EXPECT_EQ(format_money_de(jinja::Value("12.5")).str(), "12,50");
  const jinja::Value text("1,5");
  EXPECT_EQ(format_money_de(text), text);
  const jinja::Value list(jinja::List{jinja::Value(1)});
  EXPECT_EQ(format_money_de(list), list);
}

TEST(FormatEuroDe, MoneyNotationWithTheEuroSign) {
  struct Case {
    double value;
    const char* expected;
  } cases[] = {
      {1234.5, "1.234,50 €"}, {0.0, "0,00 €"}, {-0.0, "0,00 €"}, {-1234.567, "-1.234,57 €"}, {2.675, "2,67 €"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_euro_de(c.value), c.expected) << c.value;
}

}  // namespace
