/*
 * Turns date text into a checked calendar date and back, with std::chrono doing the calendar
 * arithmetic. Parsing reads the year first, tells the week form from the month form by the next
 * letter, and then settles the variant by its exact length. A digit group that is missing or
 * malformed comes back as -1, so the callers test for a negative before they build a date. Both
 * forms end in the same check of the range of years.
 */
#include "support/iso_date.h"

#include <cstdio>

namespace support {

namespace {

using namespace std::chrono;

// The number of the ASCII digits text[pos, pos + n), or -1.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  // Tested before any character is read, so a caller may ask for digits beyond the end of a short
  // text and gets -1.
  if (pos + n > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<year_month_day> checked(year_month_day date) {
  if (!date.ok() || date.year() < year(1) || date.year() > year(9999)) return std::nullopt;
  return date;
}

// Monday of ISO week 1: the Monday of the week that holds 4 January.
sys_days week_one_monday(int y) {
  // Subtracting weekdays gives 0 to 6 days, so the result never lies after 4 January. In 2020 that
  // day is a Saturday, and five days back is 30 December 2019.
  const sys_days jan4 = sys_days(year(y) / January / 4);
  return jan4 - (weekday(jan4) - Monday);
}

std::optional<year_month_day> week_date(int y, int week, int day) {
  if (y < 1 || week < 1 || day < 1 || day > 7) return std::nullopt;
  // A year has 53 weeks when 28 December lies in week 53.
  const int weeks = static_cast<int>((sys_days(year(y) / December / 28) - week_one_monday(y)).count() / 7) + 1;
  // 28 December 2020 lies 364 days after its week-one Monday, and 364 / 7 + 1 gives 53 weeks; for
  // 2021 it is 358 days and 52 weeks.
  if (week > weeks) return std::nullopt;
  // Week 7, day 3 of 2024 is 44 days after 1 January: 14 February. The range check still matters
  // here, because day 6 of week 52 of 9999 already falls in the year 10000.
  return checked(year_month_day(week_one_monday(y) + days(7 * (week - 1) + (day - 1))));
}

}  // namespace

bool is_iso_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const int y = digits(text, 0, 4);
  const int m = digits(text, 5, 2);
  const int d = digits(text, 8, 2);
  return y >= 0 && m >= 0 && d >= 0 &&
         year_month_day(year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))).ok();
}

std::optional<year_month_day> parse_iso_date(std::string_view text) {
  const int y = digits(text, 0, 4);
  if (y < 0) return std::nullopt;
  // Four digits were read, so the text is long enough for substr not to throw.
  const std::string_view rest = text.substr(4);
  const bool dash = !rest.empty() && rest[0] == '-';
  const std::string_view body = dash ? rest.substr(1) : rest;
  if (!body.empty() && body[0] == 'W') {
    const int week = digits(body, 1, 2);
    if (week < 0) return std::nullopt;
    if (body.size() == 3) return week_date(y, week, 1);
    // Index of the day digit in body: 4 in "W07-3", 3 in "W073". The length test below then
    // refuses mixed forms such as 2024W07-3.
    const std::size_t at = dash ? 4 : 3;
    if (dash && body[3] != '-') return std::nullopt;
    if (body.size() != at + 1) return std::nullopt;
    const int day = digits(body, at, 1);
    if (day < 0) return std::nullopt;
    return week_date(y, week, day);
  }
  int m = -1, d = -1;
  if (dash) {
    if (body.size() != 5 || body[2] != '-') return std::nullopt;
    m = digits(body, 0, 2);
    d = digits(body, 3, 2);
  } else {
    if (body.size() != 4) return std::nullopt;
    m = digits(body, 0, 2);
    d = digits(body, 2, 2);
  }
  if (m < 0 || d < 0) return std::nullopt;
  return checked(year(y) / month(static_cast<unsigned>(m)) / day(static_cast<unsigned>(d)));
}

std::string format_iso_date(std::chrono::year_month_day date) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

}  // namespace support
