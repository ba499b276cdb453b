// The two readings of typed decimal text and the German money notation.
#include "app/core/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using app::numbers::format_euro_de;
using app::numbers::format_money_de;
using app::numbers::read_form_number;
using app::numbers::read_german_decimal;
using app::numbers::read_money;
using app::numbers::read_piece_price;
using app::numbers::round_cents;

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

// Money fields: the form reading, then whole cents and the bounds. A
// refusal names the one message; nothing typed is no refusal.
TEST(ReadingMoney, WholeCentsWithinTheBounds) {
  constexpr const char* UNREADABLE = "Bitte einen gültigen Betrag angeben.";
  constexpr const char* DECIMALS = "Bitte höchstens zwei Nachkommastellen angeben.";
  constexpr const char* TOO_LARGE = "Bitte einen Betrag bis höchstens 10.000.000,00 € angeben.";
  constexpr const char* NEGATIVE = "Bitte keinen negativen Betrag angeben.";
  constexpr const char* THOUSANDS = "Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56.";
  struct Case {
    const char* text;
    bool deduction;
    std::optional<double> amount;  // when read
    const char* refusal;           // else
  } cases[] = {
      {"12,34", false, 12.34, nullptr},
      {"12.34", false, 12.34, nullptr},
      {" 3 ", false, 3.0, nullptr},
      {"12,340", false, 12.34, nullptr},
      {"1,5e1", false, 15.0, nullptr},
      {"1234e-2", false, 12.34, nullptr},
      {"0", false, 0.0, nullptr},
      {"-0", false, 0.0, nullptr},
      {"10000000", false, 10000000.0, nullptr},
      {"", false, std::nullopt, nullptr},
      {"   ", false, std::nullopt, nullptr},
      // More than two decimals, however written.
      {"12,345", false, std::nullopt, DECIMALS},
      {"12,5", false, 12.5, nullptr},
      {"1.50", false, 1.5, nullptr},
      {"0,001", false, std::nullopt, DECIMALS},
      {"1e-320", false, std::nullopt, DECIMALS},
      {"1e-9", false, std::nullopt, DECIMALS},
      {"0,125", false, std::nullopt, DECIMALS},
      {"0.125", false, std::nullopt, DECIMALS},  // no thousands behind a leading zero
      {"-0,001", true, std::nullopt, DECIMALS},
      // Thousands points: a German reader means thousands, so the text is
      // refused with how to write it, never read as a small amount.
      {"1.234,56", false, std::nullopt, THOUSANDS},
      {"1.234", false, std::nullopt, THOUSANDS},
      {"1.500", false, std::nullopt, THOUSANDS},
      {"-10.000,5", true, std::nullopt, THOUSANDS},
      {"1.234.567,89", false, std::nullopt, THOUSANDS},
      {"1,234.56", false, std::nullopt, THOUSANDS},
      // No number: the caller's message.
      {"NaN", false, std::nullopt, UNREADABLE},
      {"inf", false, std::nullopt, UNREADABLE},
      {"0x10", false, std::nullopt, UNREADABLE},
      {"zwölf", false, std::nullopt, UNREADABLE},
      {"€ 12", false, std::nullopt, UNREADABLE},
      {"12 EUR", false, std::nullopt, UNREADABLE},
      {"€", false, std::nullopt, UNREADABLE},
      // A euro sign after the number says no more than the field.
      {"12,5 €", false, 12.5, nullptr},
      {" 12€ ", false, 12.0, nullptr},
      {"1.2.3", false, std::nullopt, UNREADABLE},
      // A number beyond any double is far beyond the bounds.
      {"1e309", false, std::nullopt, TOO_LARGE},
      // The bounds.
      {"1e308", false, std::nullopt, TOO_LARGE},
      {"99999999999999999999", false, std::nullopt, TOO_LARGE},
      {"10000000,01", false, std::nullopt, TOO_LARGE},
      {"-60", false, std::nullopt, NEGATIVE},
      {"-60", true, -60.0, nullptr},
      {"-1e300", true, std::nullopt, TOO_LARGE},
  };
  for (const auto& c : cases) {
    const auto read = read_money(std::string_view(c.text), {UNREADABLE, c.deduction});
    if (c.refusal) {
      EXPECT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), c.refusal) << c.text;
    } else {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
      EXPECT_EQ(app::to_real(read.value()), c.amount) << c.text;
    }
  }
  // Without a message of its own, text that is no number is still refused,
  // never taken as nothing typed.
  const auto quiet = read_money(std::string_view("abc"));
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error(), app::numbers::MONEY_UNREADABLE_MESSAGE);
  EXPECT_EQ(read_money(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(read_money(std::string_view(" ")).value(), std::nullopt);
}

// The price of one piece: a price in whole cents takes any quantity (its
// line is rounded where it becomes an amount); a finer price only where its
// line comes to whole cents, so that the share of one piece of a stored
// total reads back.
TEST(ReadingMoney, PiecePriceCountsTheLineAmount) {
  struct Case {
    const char* text;
    std::optional<double> quantity;
    bool ok;
  } cases[] = {
      {"3.3333333333333335", 3.0, true},  // 10,00 € for 3 pieces, as the form shows it
      {"12,345", 2.0, true},              // 24,69 € in all
      {"12,5", 1.5, true},
      {"0,99", 1.5, true},   // 1,485 €: the line is rounded to 1,49 €
      {"0,99", 0.25, true},  // 0,2475 €
      {"0,993", 1.5, false},
      {"12,345", 1.0, false},
      {"12,345", std::nullopt, false},
      {"0,335", 3.0, false},  // 1,005 €
      {"0,125", 3.0, false},
      {"5", -2.0, false},  // a negative line
      {"-5", 2.0, false},
      {"6000000", 2.0, false},  // beyond the largest amount in all
      {"NaN", 2.0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_piece_price(std::string_view(c.text), c.quantity, {"kein Betrag"}).ok(), c.ok)
        << c.text << " x " << c.quantity.value_or(0);
}

// Costs that are never booked as such (an accessory's piece price, a
// filament's price per kilogram): money with up to four decimals, kept as
// typed.
TEST(ReadingMoney, CostsTakeFourDecimalsAsTyped) {
  constexpr const char* UNREADABLE = "Bitte einen gültigen Preis angeben.";
  constexpr const char* DECIMALS = "Bitte höchstens vier Nachkommastellen angeben.";
  struct Case {
    const char* text;
    std::optional<double> cost;  // when read
    const char* refusal;         // else
  } cases[] = {
      {"0,035", 0.035, nullptr},
      {"0.035", 0.035, nullptr},
      {"0,1235", 0.1235, nullptr},
      {"24,99 €", 24.99, nullptr},
      {"1,00500", 1.005, nullptr},
      {"-0", 0.0, nullptr},
      {"", std::nullopt, nullptr},
      {"0,00005", std::nullopt, DECIMALS},
      {"1e-5", std::nullopt, DECIMALS},
      {"1.234,5", std::nullopt, "Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56."},
      {"-0,5", std::nullopt, "Bitte keinen negativen Betrag angeben."},
      {"1e8", std::nullopt, "Bitte einen Betrag bis höchstens 10.000.000,00 € angeben."},
      {"drei", std::nullopt, UNREADABLE},
  };
  for (const auto& c : cases) {
    const auto read = app::numbers::read_cost(std::string_view(c.text), {UNREADABLE});
    if (c.refusal) {
      EXPECT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), c.refusal) << c.text;
    } else {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
      EXPECT_EQ(read.value(), c.cost) << c.text;
    }
  }
}

// Numbers that are no money (quantities, grams, hours): empty is no value,
// text that cannot be read is refused with why, never taken as empty.
TEST(ReadingNumberFields, ReadOrRefusedWithWhy) {
  constexpr const char* THOUSANDS = "Bitte so schreiben: ohne Tausenderpunkt, z. B. 1234,56.";
  struct Case {
    const char* text;
    std::optional<double> value;  // when read
    const char* refusal;          // else
  } cases[] = {
      {"", std::nullopt, nullptr},
      {"  ", std::nullopt, nullptr},
      {"2", 2.0, nullptr},
      {"2,5", 2.5, nullptr},
      {" 1.234 ", 1.234, nullptr},  // a point is the decimal mark
      {"-3", -3.0, nullptr},
      {"-0", 0.0, nullptr},
      {"1.234,5", std::nullopt, THOUSANDS},
      {"1,234.5", std::nullopt, THOUSANDS},
      {"1e309", std::nullopt, app::numbers::NUMBER_TOO_LARGE_MESSAGE},
      {"zwölf", std::nullopt, app::numbers::NUMBER_UNREADABLE_MESSAGE},
      {"NaN", std::nullopt, app::numbers::NUMBER_UNREADABLE_MESSAGE},
      {"inf", std::nullopt, app::numbers::NUMBER_UNREADABLE_MESSAGE},
      {"3 Stück", std::nullopt, app::numbers::NUMBER_UNREADABLE_MESSAGE},
  };
  for (const auto& c : cases) {
    const auto read = app::numbers::read_number_field(std::string_view(c.text));
    if (c.refusal) {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error(), c.refusal) << c.text;
    } else {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
      EXPECT_EQ(read.value(), c.value) << c.text;
    }
  }
  EXPECT_EQ(app::numbers::read_number_field(std::string_view("x"), "eigene Meldung").error(), "eigene Meldung");
  EXPECT_EQ(app::numbers::read_number_field(std::nullopt).value(), std::nullopt);
}

// Stored numbers shown back in a form read back as stored: money with two
// decimals and no thousands point, other numbers without trailing zeros and
// without the noise of binary fractions.
TEST(ShowingNumbers, FormFieldsReadBackAsStored) {
  using app::numbers::format_money_field;
  using app::numbers::format_number_de;
  using app::numbers::format_percent_de;
  EXPECT_EQ(format_money_field(1234.56), "1234,56");
  EXPECT_EQ(format_money_field(1.2), "1,20");
  EXPECT_EQ(format_money_field(12.9), "12,90");
  EXPECT_EQ(format_money_field(-0.001), "0,00");
  EXPECT_EQ(format_money_field(-4.5), "-4,50");
  EXPECT_EQ(format_money_field(10000000.0), "10000000,00");
  EXPECT_EQ(format_number_de(1.0), "1");
  EXPECT_EQ(format_number_de(2.5), "2,5");
  EXPECT_EQ(format_number_de(19.990000000000002), "19,99");
  EXPECT_EQ(format_number_de(0.35), "0,35");
  EXPECT_EQ(format_number_de(1234.5), "1234,5");
  EXPECT_EQ(format_number_de(-0.00001), "0");
  EXPECT_EQ(format_number_de(23.46, 1), "23,5");
  EXPECT_EQ(format_percent_de(42.857142857), "42,86");
  EXPECT_EQ(format_percent_de(40.0), "40");
  EXPECT_EQ(format_percent_de(42.9), "42,9");
  // Each form field reads back to the number it shows.
  for (const double stored : {1234.56, 0.1 + 0.2, 12.9, 4.5, 19.99}) {
    const auto read = read_money(format_money_field(stored));
    ASSERT_TRUE(read.ok()) << stored;
    EXPECT_DOUBLE_EQ(read.value()->to_real(), round_cents(stored));
  }
  // Template values: none is the empty field, a text (as typed into a
  // refused form) stays as typed.
  EXPECT_EQ(format_money_field(jinja::Value::none()).str(), "");
  EXPECT_EQ(format_money_field(jinja::Value()).str(), "");
  EXPECT_EQ(format_money_field(jinja::Value(std::string("zwölf"))).str(), "zwölf");
  EXPECT_EQ(format_money_field(jinja::Value(7)).str(), "7,00");
  EXPECT_EQ(format_number_de(jinja::Value(std::string("1.234,56")), 4).str(), "1.234,56");
  EXPECT_EQ(format_number_de(jinja::Value(3.0), 4).str(), "3");
  EXPECT_EQ(format_percent_de(jinja::Value(42.857)).str(), "42,86");
}

// A rate in € per hour reads as money, two places at least, and keeps the
// finer places it was stored with, so that a save gives it back unchanged.
TEST(ShowingNumbers, RateFieldsShowMoneyAndKeepFinerPlaces) {
  using app::numbers::format_rate_field;
  const std::vector<std::pair<double, std::string>> cases = {
      {0.5, "0,50"},      {12.0, "12,00"},     {0.0, "0,00"},       {1.25, "1,25"},  {0.125, "0,125"},
      {1.2345, "1,2345"}, {0.1 + 0.2, "0,30"}, {1234.5, "1234,50"}, {-0.5, "-0,50"},
  };
  for (const auto& [stored, shown] : cases) {
    EXPECT_EQ(format_rate_field(stored), shown) << stored;
    EXPECT_DOUBLE_EQ(app::numbers::read_number_field(shown).value().value(), std::round(stored * 1e4) / 1e4) << shown;
  }
  EXPECT_EQ(format_rate_field(jinja::Value::none()).str(), "");
  EXPECT_EQ(format_rate_field(jinja::Value(std::string("0,5x"))).str(), "0,5x");
  EXPECT_EQ(format_rate_field(jinja::Value(3)).str(), "3,00");
}

// A cost as a page shows it: money notation that keeps up to four places,
// and the field's text of the same cost reads back as stored.
TEST(ShowingNumbers, CostsShowTheirFinerPlaces) {
  using app::numbers::format_cost_de;
  const std::vector<std::pair<double, std::string>> cases = {
      {0.035, "0,035"},
      {0.1235, "0,1235"},
      {24.99, "24,99"},
      {12.0, "12,00"},
      {1234.5, "1.234,50"},
      {-1234.5, "-1.234,50"},
      {1234567.125, "1.234.567,125"},
  };
  for (const auto& [stored, shown] : cases) EXPECT_EQ(format_cost_de(stored), shown) << stored;
  for (const double stored : {0.035, 0.1235, 24.99, 0.1 + 0.2})
    EXPECT_DOUBLE_EQ(app::numbers::read_cost(app::numbers::format_rate_field(stored)).value().value(),
                     std::round(stored * 1e4) / 1e4)
        << stored;
  EXPECT_EQ(format_cost_de(jinja::Value::none()).str(), "");
  EXPECT_EQ(format_cost_de(jinja::Value(3)).str(), "3,00");
}

TEST(RoundingMoney, HalfACentAwayFromZeroAsWritten) {
  struct Case {
    double value;
    double expected;
  } cases[] = {
      {12.345, 12.35},
      {1.005, 1.01},
      {0.335, 0.34},
      {2.675, 2.68},
      {-2.675, -2.68},
      {0.125, 0.13},
      {0.124, 0.12},
      {9.99, 9.99},
      {0.1 + 0.2, 0.3},
      {3 * 0.335, 1.01},
      {10.0 / 3, 3.33},
      {-0.001, 0.0},
      {1e7, 1e7},
      {1e-320, 0.0},
      // Near a half cent and far from it, in large amounts as well.
      {1234567.125, 1234567.13},
      {99999.995, 100000.0},
      {-99999.995, -100000.0},
      {12.34, 12.34},
      {98765432.104, 98765432.1},
      {0.0049, 0.0},
      {0.0051, 0.01},
      {1e11 + 0.125, 1e11 + 0.13},
  };
  for (const auto& c : cases) EXPECT_EQ(round_cents(c.value), c.expected) << c.value;
  EXPECT_TRUE(std::isinf(round_cents(std::numeric_limits<double>::infinity())));
}

}  // namespace
