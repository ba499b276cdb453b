#include <gtest/gtest.h>

#include "app/core/formatting.h"

using app::formatting::csv_safe;
using app::formatting::tax_id_label;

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
