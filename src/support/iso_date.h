#pragma once
// Calendar dates written in the ISO 8601 forms a person or a link may use:
// YYYY-MM-DD and YYYYMMDD, the week forms YYYY-Www-D and YYYYWwwD, and a week
// alone (YYYY-Www, YYYYWww), which means its Monday. ASCII digits only, no
// blanks, the dash used throughout or not at all; years 1 to 9999.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The date the text names, or nullopt when it is none of the forms above or
// names no real day (30 February, week 53 of a year with 52 weeks, day 8).
std::optional<std::chrono::year_month_day> parse_iso_date(std::string_view text);

// Whether the text is exactly YYYY-MM-DD (ASCII digits) naming a real day of
// the proleptic calendar; the year is not checked further.
bool is_iso_day(std::string_view text);

// YYYY-MM-DD.
std::string format_iso_date(std::chrono::year_month_day date);

}  // namespace support
