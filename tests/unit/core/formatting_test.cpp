/*
 * Pins down the text forms used for CSV cells, tax identifiers, order numbers and German dates.
 * The functions are called directly with tables of inputs, without a database or shared state, and
 * odd input is expected to give a defined text instead of an error. Only the tests of local
 * moments depend on the time zone.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "app/core/formatting.h"

using app::formatting::csv_safe;
using app::formatting::order_label;
using app::formatting::tax_id_label;

TEST(CsvSafe, OnlyFormulaLikeCellsGetTheApostrophe) {
  // Only the first character raises suspicion, so " =1" stays as it is. After a leading plus or
  // minus, digits, white space and the punctuation of numbers and phone numbers are harmless;
  // anything else, such as the "e" in "+1e5" or a euro sign, brings the apostrophe.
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
  // Numbers passed as numbers keep their minus without an apostrophe, and a whole double still
  // shows one decimal.
  EXPECT_EQ(csv_safe(-5.0), "-5.0");
  EXPECT_EQ(csv_safe(-1.5), "-1.5");
  EXPECT_EQ(csv_safe(std::int64_t{-5}), "-5");
  EXPECT_EQ(csv_safe(jinja::Value::none()), "");
}

TEST(TaxIdLabel, LabelFollowsTheShapeOfTheIdentifier) {
  // After trimming, two ASCII letters followed by a further letter or digit, even past a blank,
  // give the VAT label. "AB" has nothing after it, "DE-123" has a hyphen there and "Ä" is not
  // ASCII, so these count as tax numbers. Blank text gets no label at all.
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

TEST(OrderLabel, NumberPaddedToFourDigitsWhateverTheColumnHolds) {
  // The sign counts towards the width of four, so -7 becomes "-007". Fractions are cut towards
  // zero: 12.9 gives 12 and -3.5 gives -3. Null, a double too large for 64 bits and text that is
  // no whole number fall back to 0.
  struct Case {
    sql::Value number;
    const char* expected;
  } cases[] = {
      {sql::Value(7), "A-0007"},
      {sql::Value(42), "A-0042"},
      {sql::Value(9999), "A-9999"},
      {sql::Value(12345), "A-12345"},
      {sql::Value(0), "A-0000"},
      {sql::Value(), "A-0000"},
      {sql::Value(-7), "A--007"},
      {sql::Value(-1234), "A--1234"},
      {sql::Value(std::int64_t{9223372036854775807}), "A-9223372036854775807"},
      {sql::Value(12.9), "A-0012"},
      {sql::Value(-3.5), "A--003"},
      {sql::Value(1e300), "A-0000"},
      {sql::Value(std::string("12")), "A-0012"},
      {sql::Value(std::string(" 12 ")), "A-0012"},
      {sql::Value(std::string("A-12")), "A-0000"},
      {sql::Value(std::string("")), "A-0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(order_label(c.number), c.expected) << c.expected;
}

TEST(OrderLabel, PaddingIsPrintfs) {
  // The label the order confirmation's file name and the documents carry:
  // the same text printf's "A-%04lld" makes, signs included.
  for (long long n = -20000; n <= 20000; n += 7) {
    char expected[32];
    // Serves as the reference: -1 gives "A--001", 6 gives "A-0006", and -20000 outgrows the
    // padding.
    std::snprintf(expected, sizeof expected, "A-%04lld", n);
    EXPECT_EQ(order_label(sql::Value(static_cast<std::int64_t>(n))), expected);
  }
}

TEST(GermanDate, IsoDaysTurnAroundAndOtherTextStays) {
  // The text must begin with a full ten-character date that exists; a time after it is dropped.
  // "2026-03-1" is one character short and stays.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2026-03-10", "10.03.2026"},
      {"2026-03-10 12:30:00", "10.03.2026"},
      {"2026-03-1", "2026-03-1"},
      {"10.03.2026", "10.03.2026"},
      {"", ""},
      // No day: not turned round as if it were one.
      {"2025-02-30", "2025-02-30"},
      {"2025-13-01 08:00:00", "2025-13-01 08:00:00"},
      {"20x6-03-10", "20x6-03-10"},
      {"2024-02-29", "29.02.2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::formatting::german_date(std::string_view(c.text)), c.expected) << c.text;
}

TEST(GermanDate, LocalMomentsWithAndWithoutTheTime) {
  // Tests run with TZ=Europe/Berlin: 23:30 UTC in March is the next day there.
  const auto when = std::chrono::system_clock::from_time_t(1773185400);  // 2026-03-10 23:30:00 UTC
  EXPECT_EQ(app::formatting::local_date(when), "11.03.2026");
  EXPECT_EQ(app::formatting::local_date_time(when), "11.03.2026 00:30");
  EXPECT_EQ(app::formatting::local_date_time_seconds(when), "11.03.2026 00:30:00");
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 126, 0 and 5 mean 5 January 2026.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  EXPECT_EQ(app::formatting::german_date(tm), "05.01.2026");
}
