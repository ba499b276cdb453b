/*
 * Turns stored dates into the German form, groups entries under day headings and builds a style
 * block with embedded fonts. format_date_de_text does the core work: a full UTC timestamp is
 * parsed by hand, checked and moved to local time, while other text only has its date pieces
 * turned round. _format_date_de and format_date_de wrap it with fallbacks, and _group_by_day and
 * format_day_de cut the day from their results. format_local_date_de stays apart because it takes
 * a moment that is already local. The font block is kept between calls behind a mutex.
 */
#include "app/core/filters.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <vector>

#include "app/core/formatting.h"
#include "support/encoding.h"
#include "support/iso_date.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app {

namespace {

// "%Y-%m-%d %H:%M:%S" read the way the standard library of the original
// scripting world reads it: four-digit year, the other fields one or two
// digits (a day also as a blank and one digit), whitespace between date and
// time, nothing left over. Read by hand: the lists format a date on every
// row, and a regular expression costs several times the rest of the work.
struct Timestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One field of one or two digits ending at `end`, in [min_value, max_value]
// for two digits and in [1 or 0, 9] for one; a day may also be written as a
// blank and one digit.
bool read_field(std::string_view field, int min_value, int max_value, bool blank_first, int& out) {
  if (field.size() == 1 && is_digit(field[0])) {
    out = field[0] - '0';
    // A minimum above 0 rules out a lone zero: "0" fails as a month but passes as an hour.
    return out >= (min_value > 0 ? 1 : 0);
  }
  if (field.size() != 2) return false;
  // " 3" gives 3, while " 0" falls through and fails below because a blank is no digit.
  if (blank_first && field[0] == ' ' && field[1] >= '1' && field[1] <= '9') {
    out = field[1] - '0';
    return true;
  }
  if (!is_digit(field[0]) || !is_digit(field[1])) return false;
  out = (field[0] - '0') * 10 + (field[1] - '0');
  return out >= min_value && out <= max_value;
}

bool read_timestamp(std::string_view text, Timestamp& t) {
  // The length test comes first because the tests after it index up to text[4].
  if (text.size() < 5 || !is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[2]) || !is_digit(text[3]) ||
      text[4] != '-')
    return false;
  t.year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  std::size_t at = 5;
  const std::size_t month_end = text.find('-', at);
  // read_field takes one or two characters only, so an empty or overlong piece between separators
  // fails there without a check here.
  if (month_end == std::string_view::npos || !read_field(text.substr(at, month_end - at), 1, 12, false, t.month))
    return false;
  at = month_end + 1;
  // The day ends at the first blank after its first character (which may
  // itself be a blank).
  std::size_t day_end = at + 1;
  while (day_end < text.size() && !is_blank(text[day_end])) ++day_end;
  // Reaching the end of the text means that no time follows, so a day alone is refused here;
  // format_date_de_text handles that form itself.
  if (day_end >= text.size() || !read_field(text.substr(at, day_end - at), 1, 31, true, t.day)) return false;
  at = day_end;
  while (at < text.size() && is_blank(text[at])) ++at;
  const std::size_t hour_end = text.find(':', at);
  if (hour_end == std::string_view::npos || !read_field(text.substr(at, hour_end - at), 0, 23, false, t.hour))
    return false;
  at = hour_end + 1;
  const std::size_t minute_end = text.find(':', at);
  if (minute_end == std::string_view::npos || !read_field(text.substr(at, minute_end - at), 0, 59, false, t.minute))
    return false;
  // The last field takes all that is left, so "45Z" or "45.123" is too long and fails. Seconds up
  // to 61 pass here, but utc_to_local refuses those above 59.
  return read_field(text.substr(minute_end + 1), 0, 61, false, t.second);
}

bool valid_date(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  // ok() knows the length of each month, so 31 April fails, and so does 29 February outside a leap
  // year.
  return y >= 1 && y <= 9999 && year_month_day{year{y}, month{m}, day{d}}.ok();
}

// UTC moment -> local time; false when it cannot be read.
bool utc_to_local(std::string_view text, std::tm& local) {
  Timestamp stamp;
  if (!read_timestamp(text, stamp)) return false;
  // Must come before the conversion to sys_days, which would carry a surplus day into the next
  // month: 2023-02-30 would quietly become 2 March.
  if (!valid_date(stamp.year, static_cast<unsigned>(stamp.month), static_cast<unsigned>(stamp.day)) ||
      stamp.second > 59)
    return false;
  // The moment by calendar arithmetic: timegm normalises its fields first,
  // which costs as much as the rest of a date shown in a long list.
  using namespace std::chrono;
  const sys_days day{year{stamp.year} / month{static_cast<unsigned>(stamp.month)} /
                     std::chrono::day{static_cast<unsigned>(stamp.day)}};
  // Days since 1970 times 86400 plus the time of day: "1970-01-02 01:02:03" gives 86400 + 3600 +
  // 120 + 3 = 90123.
  const std::time_t t = static_cast<std::time_t>(day.time_since_epoch().count()) * 86400 + stamp.hour * 3600 +
                        stamp.minute * 60 + stamp.second;
  if (!localtime_r(&t, &local)) return false;
  // The shift to local time can push a moment at either end of the range into year 0 or 10000,
  // which is refused.
  return local.tm_year + 1900 >= 1 && local.tm_year + 1900 <= 9999;
}

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a--b" gives
// three, and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Schriftdatei fehlt: " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Schriftdatei nicht lesbar: " + path.string());
  return data;
}

// One font file per entry: `subset` completes the file name, and `unicode_range` goes unchanged
// into the style rule, telling the browser which characters that file serves.
struct FontFace {
  const char* subset;
  const char* unicode_range;
};

constexpr FontFace FONT_FACES[] = {
    {"latin-ext",
     "U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, U+1D00-1DBF, "
     "U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF"},
    {"latin",
     "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, "
     "U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD"},
};

// Guards PDF_FONT_FACES, which stays empty until _pdf_font_faces has built the block once.
std::mutex font_mutex;
std::optional<std::string> PDF_FONT_FACES;

}  // namespace

// Returns nullopt when the text does not have the pieces of a date; the callers then show their
// input unchanged. A text with a blank is first tried as a UTC timestamp, and only if that fails
// are its pieces turned round without any time shift.
std::optional<std::string> format_date_de_text(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank != std::string_view::npos && blank + 1 < text.size()) {
    std::tm local{};
    if (utc_to_local(text, local)) {
      // "DD.MM.YYYY HH:MM:SS" of the local time, the year as many digits as
      // it has (1 to 9999), written by hand: printf costs more than the rest.
      char shown[24];
      // The longest result, "03.05.2024 14:30:00", has 19 characters and fits. `at` marks the end,
      // so no null byte is needed.
      char* at = shown;
      const auto two = [&at](int value) {
        *at++ = static_cast<char>('0' + value / 10);
        *at++ = static_cast<char>('0' + value % 10);
      };
      two(local.tm_mday);
      *at++ = '.';
      two(local.tm_mon + 1);
      *at++ = '.';
      const int year = local.tm_year + 1900;
      // Leading places are skipped for short years: 987 skips this line and writes 9, 8 and 7.
      if (year >= 1000) *at++ = static_cast<char>('0' + year / 1000);
      if (year >= 100) *at++ = static_cast<char>('0' + year / 100 % 10);
      if (year >= 10) *at++ = static_cast<char>('0' + year / 10 % 10);
      *at++ = static_cast<char>('0' + year % 10);
      *at++ = ' ';
      two(local.tm_hour);
      *at++ = ':';
      two(local.tm_min);
      *at++ = ':';
      two(local.tm_sec);
      return std::string(shown, at);
    }
  }
  if (blank == std::string_view::npos) {
    // A day alone ("2024-05-03", the lists show thousands) as every output
    // writes a day; other text of three pieces has them turned round.
    if (text.size() == 10 && support::is_iso_day(text)) return formatting::german_date(text);
    const auto first = text.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = text.find('-', first + 1);
    // Exactly two hyphens are required. "24-5-3" becomes "3.5.24"; the pieces are not checked for
    // being digits.
    if (second == std::string_view::npos || text.find('-', second + 1) != std::string_view::npos) return std::nullopt;
    std::string shown;
    shown.reserve(text.size());
    shown.append(text.substr(second + 1)).append(".").append(text.substr(first + 1, second - first - 1));
    shown.append(".").append(text.substr(0, first));
    return shown;
  }
  // Reached when something follows the date that is not a full timestamp, or nothing does.
  // "2024-05-03 14:30" lacks seconds and becomes "03.05.2024 14:30", with the time left as it was;
  // "2024-05-03 " becomes "03.05.2024".
  std::string date_part(text.substr(0, blank));
  std::string time_part(text.substr(blank + 1));
  const auto pieces = split(date_part, '-');
  if (pieces.size() != 3) return std::nullopt;
  std::string shown;
  shown.append(pieces[2]).append(".").append(pieces[1]).append(".").append(pieces[0]);
  if (time_part.empty()) return shown;
  return std::string(support::text::strip(shown + " " + time_part));
}

// A falsy value shows as an en dash. One that cannot be turned round is returned as the same
// value, so it need not be a string, which _group_by_day checks for.
jinja::Value _format_date_de(const jinja::Value& value) {
  if (!value.truthy()) return jinja::Value("\u2013");
  auto shown = format_date_de_text(value.to_string());
  if (!shown) return value;
  return jinja::Value(std::move(*shown));
}

std::string format_date_de(std::string_view text) {
  if (text.empty()) return "\u2013";
  auto shown = format_date_de_text(text);
  return shown ? std::move(*shown) : std::string(text);
}

// No time shift takes place, and text that does not match as a whole comes back unchanged, such as
// "2024-05-03 14:30" without seconds. The digits are not checked against the calendar.
std::string format_local_date_de(std::string_view text) {
  static const std::regex re("(\\d{4})-(\\d{2})-(\\d{2})(?: (\\d{2}:\\d{2}:\\d{2}))?");
  const std::string whole(text);
  std::smatch m;
  if (!std::regex_match(whole, m, re)) return whole;
  std::string shown = m[3].str() + "." + m[2].str() + "." + m[1].str();
  if (m[4].matched) shown += " " + m[4].str();
  return shown;
}

// The cut comes after the shift to local time, so the day is the local one: "2024-05-03 23:30:00"
// gives "04.05.2024" where local time is two hours ahead. Without a blank the whole text is
// returned.
std::string format_day_de(std::string_view utc_timestamp) {
  const std::string shown = format_date_de(utc_timestamp);
  return shown.substr(0, shown.find(' '));
}

// Uses the same local time zone as the dates shown by _format_date_de, so that _group_by_day
// compares like with like.
std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  using namespace std::chrono;
  return year_month_day{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                        day{static_cast<unsigned>(local.tm_mday)}};
}

std::string local_timestamp_now() {
  return formatting::local_date_time_seconds(std::chrono::system_clock::now());
}

jinja::Value _group_by_day(const jinja::Value& entries) {
  return _group_by_day(entries, local_today());
}

// Takes `today` as a parameter, so the headings depend on the arguments and not on the clock.
// Throws when an entry has no usable created_at, rather than leaving the entry out.
jinja::Value _group_by_day(const jinja::Value& entries, std::chrono::year_month_day today) {
  using namespace std::chrono;
  // Subtracting on the day count crosses month and year ends: 1 March 2024 gives 29 February.
  const year_month_day yesterday{sys_days{today} - days{1}};
  jinja::List groups;
  std::vector<std::string> labels;
  std::vector<jinja::List> members;
  for (const jinja::Value& entry : entries.iterate()) {
    const jinja::Value created = entry.getitem(jinja::Value("created_at"));
    if (created.is_undefined()) throw std::runtime_error("Eintrag ohne created_at");
    const jinja::Value shown = _format_date_de(created);
    if (!shown.is_string()) throw std::runtime_error("created_at ist kein Datum: " + shown.to_string());
    // `date_text` and `pieces` are views into `shown`, which must therefore live until the label
    // has been copied.
    const std::string_view text = shown.str();
    const std::string_view date_text = text.substr(0, text.find(' '));
    const auto pieces = split(date_text, '.');
    // An empty created_at also ends here, because its en dash holds no full stop and splits into
    // one piece.
    if (pieces.size() != 3) throw std::runtime_error("created_at ist kein Datum: " + std::string(text));
    const auto d = support::parse_int(pieces[0]);
    const auto m = support::parse_int(pieces[1]);
    const auto y = support::parse_int(pieces[2]);
    // The ranges are tested before the casts, since a negative or oversized number would otherwise
    // change its value on the way to a calendar field.
    if (!d || !m || !y || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31 ||
        !valid_date(static_cast<int>(*y), static_cast<unsigned>(*m), static_cast<unsigned>(*d)))
      throw std::runtime_error("created_at ist kein Datum: " + std::string(text));
    const year_month_day date{year{static_cast<int>(*y)}, month{static_cast<unsigned>(*m)},
                              day{static_cast<unsigned>(*d)}};
    std::string label = date == today ? "Heute" : date == yesterday ? "Gestern" : std::string(date_text);
    // Only neighbouring entries share a group, so the input must already be ordered by time; a day
    // that returns after another one opens a second group with the same label.
    if (!labels.empty() && labels.back() == label) {
      members.back().push_back(entry);
    } else {
      labels.push_back(std::move(label));
      members.push_back(jinja::List{entry});
    }
  }
  // Each group is a pair of label and entries, in the order in which the days first appeared.
  // `labels` and `members` grow together, so one index serves both.
  for (size_t i = 0; i < labels.size(); ++i)
    groups.push_back(jinja::Value::tuple(jinja::List{jinja::Value(labels[i]), jinja::Value(std::move(members[i]))}));
  return jinja::Value(std::move(groups));
}

// Once the block is stored, later calls return it without reading `font_dir`. The files are read
// outside the lock, so two early callers may both build the block and the later one is kept. A
// missing file throws before anything is stored, so the next call tries again.
jinja::Value _pdf_font_faces(const std::filesystem::path& font_dir) {
  {
    std::lock_guard<std::mutex> lock(font_mutex);
    if (PDF_FONT_FACES) return jinja::Value::safe(*PDF_FONT_FACES);
  }
  std::string block = "<style>\n";
  bool first = true;
  for (const FontFace& face : FONT_FACES) {
    const std::string data = read_file(font_dir / (std::string("Geist-") + face.subset + ".woff2"));
    if (!first) block += '\n';
    first = false;
    block +=
        "@font-face { font-family: 'Geist'; font-style: normal; font-weight: 100 900; "
        "src: url(data:font/woff2;base64,";
    // The font bytes go into the style block itself, so the page needs no separate request for
    // them.
    block += support::encoding::base64(data);
    block += ") format('woff2'); unicode-range: ";
    block += face.unicode_range;
    block += "; }";
  }
  block += "\n</style>";
  std::lock_guard<std::mutex> lock(font_mutex);
  // Stored as a copy, because the next line moves `block` away.
  PDF_FONT_FACES = block;
  return jinja::Value::safe(std::move(block));
}

}  // namespace app
