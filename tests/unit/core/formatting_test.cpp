#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/formatting.h"

using app::formatting::csv_safe;
using app::formatting::format_money_de;
using app::formatting::tax_id_label;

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

TEST(CsvSafe, OnlyFormulaLikeCellsGetTheApostrophe) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"=SUM(A1)", "'=SUM(A1)"},
      {"@x", "'@x"},
      {"\tx", "'\tx"},
      {"\rx", "'\rx"},
      {"+49 (0) 30/123-456", "+49 (0) 30/123-456"},
      {"-5", "-5"},
      {"-1.234,56", "-1.234,56"},
      {"- 5", "- 5"},
      {"-", "-"},
      {"+", "+"},
      {"-1.234,56 €", "'-1.234,56 €"},
      {"+1e5", "'+1e5"},
      {"-e", "'-e"},
      {" =1", " =1"},
      {"\n=1", "\n=1"},
      {"-\u0661\u0662", "-\u0661\u0662"},  // Arabic-Indic digits count as digits
      {"-1\u00a02", "-1\u00a02"},          // no-break space counts as white space
      {"Text", "Text"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_safe(std::string_view(c.text)), c.expected) << c.text;
  EXPECT_EQ(csv_safe(std::nullopt), "");
  EXPECT_EQ(csv_safe(-5.0), "-5.0");
  EXPECT_EQ(csv_safe(-1.5), "-1.5");
  EXPECT_EQ(csv_safe(std::int64_t{-5}), "-5");
  EXPECT_EQ(csv_safe(jinja::Value::none()), "");
}

TEST(TaxIdLabel, LabelFollowsTheShapeOfTheIdentifier) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"DE123456789", "USt-IdNr. DE123456789"},
      {"  de 123  ", "USt-IdNr. de 123"},
      {"12/345/67890", "St.-Nr. 12/345/67890"},
      {"AB", "St.-Nr. AB"},
      {"DE-123", "St.-Nr. DE-123"},
      {"\u00c4B123", "St.-Nr. \u00c4B123"},
      {"Hamburg 12/345", "USt-IdNr. Hamburg 12/345"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tax_id_label(std::string_view(c.text)), c.expected) << c.text;
  EXPECT_EQ(tax_id_label(jinja::Value::none()).str(), "");
}
