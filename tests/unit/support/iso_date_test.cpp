// ISO 8601 calendar and week dates as a day: which texts name a day, and which.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/iso_date.h"

namespace {

// Reads the text and writes the day back in one fixed form, so each case is a plain string
// comparison, with "none" for a refused text.
std::string parsed(const std::string& text) {
  const auto date = support::parse_iso_date(text);
  return date ? support::format_iso_date(*date) : "none";
}

TEST(IsoDate, FormsThatNameADay) {
  // Week 1 is the one that contains 4 January. In 2025 it starts on Monday 2024-12-30; ten weeks
  // later W11 starts on 2025-03-10, and its day 5 is 2025-03-14.
  const struct {
    const char* text;
    const char* day;
  } cases[] = {
      {"2025-03-14", "2025-03-14"}, {"20250314", "2025-03-14"},
      {"2024-02-29", "2024-02-29"}, {"2025-W11-5", "2025-03-14"},
      {"2025W115", "2025-03-14"},   {"2025-W11", "2025-03-10"},    // a week alone is its Monday
      {"2025W11", "2025-03-10"},    {"2025-W01-1", "2024-12-30"},  // week 1 may begin in the year before
      {"2021-W01-1", "2021-01-04"}, {"2020-W53-7", "2021-01-03"},  // 2020 has 53 weeks
      {"0001-01-01", "0001-01-01"}, {"9999-12-31", "9999-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.day) << c.text;
}

TEST(IsoDate, TextsThatNameNoDay) {
  // Hyphens must be used throughout or not at all, so "2025-0314" and "2025W11-5" fail. "2025-W53"
  // fails because 2025 has only 52 weeks.
  const char* cases[] = {
      "",           "abc",        "14.03.2025",       "2025-3-14",   "2025-03-4",  " 2025-03-14", "2025-03-14 ",
      "2025-02-29", "2025-13-01", "2025-00-10",       "2025-01-00",  "0000-01-01", "2025-0314",   "202503-14",
      "2025-W11-8", "2025-W11-0", "2025-W00",         "2025-W53",    "2025W11-5",  "2025-W115",   "2025-w11",
      "2025-W1",    "2025-W11-",  "2025-03-14T09:30", "+2025-03-14", "٢٠٢٥-03-14", "9999-W52-7x",
  };
  for (const char* text : cases) EXPECT_EQ(parsed(text), "none") << text;
}

// Only the hyphenated calendar form passes, and the day must exist. Unlike parse_iso_date, this
// check accepts the year 0000.
TEST(IsoDate, ExactDayForm) {
  struct Case {
    const char* text;
    bool day;
  } cases[] = {
      {"2024-02-29", true},  {"2025-12-31", true},  {"2025-02-29", false},  {"2025-13-01", false}, {"2025-1-01", false},
      {"20250101", false},   {"2025-W11-5", false}, {"2025-01-01 ", false}, {"../x", false},       {"", false},
      {"2025-0a-01", false}, {"+025-01-01", false}, {"0000-01-01", true},
  };
  for (const Case& c : cases) EXPECT_EQ(support::is_iso_day(c.text), c.day) << c.text;
}

}  // namespace
