/*
 * Checks how stored dates become German text, how entries are gathered under day headings, and how
 * a style block with embedded fonts is built. Most tests run a table of inputs through one
 * function and print the input when a row fails. The expected hours hold only under the Berlin
 * time zone, since full timestamps are read as UTC and shifted by one or two hours. The grouping
 * tests build small template values, pass in a fixed day as today, and flatten the result to
 * labels and ids for comparison.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/core/filters.h"

namespace {

using namespace std::chrono;

// Tests run with TZ=Europe/Berlin.
TEST(FormatDateDe, DatabaseTimestampsShowInLocalTime) {
  // A row shifts only if its whole text reads as a real date with hours, minutes and seconds:
  // 12:34:56 in May becomes 14:34:56. Otherwise the three parts around the hyphens are just
  // swapped and the rest is kept, so "a-b-c" gives "c.b.a" and a time without seconds keeps its
  // hour. A trailing blank is dropped but still prevents the shift. On 2024-10-27 the clocks go
  // back at 01:00 UTC, so 00:30 and 01:30 UTC both show as 02:30.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"2024-05-03 12:34:56", "03.05.2024 14:34:56"},
      {"2024-01-15 23:30:00", "16.01.2024 00:30:00"},
      {"2024-12-31 23:00:00", "01.01.2025 00:00:00"},
      {"2024-02-29 23:00:00", "01.03.2024 00:00:00"},
      {"1969-12-31 23:30:00", "01.01.1970 00:30:00"},
      {"1900-03-01 12:00:00", "01.03.1900 13:00:00"},
      {"2100-03-01 00:00:00", "01.03.2100 01:00:00"},
      {"9999-12-31 12:00:00", "31.12.9999 13:00:00"},
      {"2024-10-27 00:30:00", "27.10.2024 02:30:00"},
      {"2024-10-27 01:30:00", "27.10.2024 02:30:00"},
      {"2024-05-03 7:05:09", "03.05.2024 09:05:09"},
      {"2024-5-3 7:5:9", "03.05.2024 09:05:09"},
      {"2024-05-03", "03.05.2024"},
      {"2024-5-3", "3.5.2024"},
      {"2024-05-03 12:34", "03.05.2024 12:34"},
      {"2024-05-03 12:34:56.123456", "03.05.2024 12:34:56.123456"},
      {"2024-05-03 12:34:56 UTC", "03.05.2024 12:34:56 UTC"},
      {"2024-05-03 12:34:56 ", "03.05.2024 12:34:56"},
      {"2024-02-30 12:00:00", "30.02.2024 12:00:00"},  // no such day: shown as written
      {"2024-05-03 24:00:00", "03.05.2024 24:00:00"},
      {"2024-05-03 12:00:60", "03.05.2024 12:00:60"},
      {"0000-01-01 00:00:00", "01.01.0000 00:00:00"},
      {"a-b-c", "c.b.a"},
      {"2024-05-03  12:34:56", "03.05.2024 14:34:56"},
      {"2024-05-03 \t12:34:56", "03.05.2024 14:34:56"},
      {"2024-05- 3 12:34:56", "03.05.2024 14:34:56"},  // a day as a blank and one digit
      {"2024-13-03 12:34:56", "03.13.2024 12:34:56"},  // no such month
      {"2024-00-03 12:34:56", "03.00.2024 12:34:56"},
      {"2024-05-32 12:34:56", "32.05.2024 12:34:56"},
      {"2024-05-003 12:34:56", "003.05.2024 12:34:56"},
      {"24-05-03 12:34:56", "03.05.24 12:34:56"},
      {"2024-05-03 12:60:00", "03.05.2024 12:60:00"},
      {"2024-05-03 12:34:5", "03.05.2024 14:34:05"},
      {"2024-05-03 12:34:", "03.05.2024 12:34:"},
      {"2024-05-03 :34:56", "03.05.2024 :34:56"},
      {"2024-05-03 12:34:561", "03.05.2024 12:34:561"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::format_date_de(c.text), c.expected) << c.text;
}

// None, empty text and the number 0 all turn into an en dash, while text that is no date comes
// back as it was.
TEST(FormatDateDe, OtherValues) {
  EXPECT_EQ(app::_format_date_de(jinja::Value::none()).str(), "\u2013");
  EXPECT_EQ(app::_format_date_de(jinja::Value("")).str(), "\u2013");
  EXPECT_EQ(app::_format_date_de(jinja::Value(0)).str(), "\u2013");
  EXPECT_EQ(app::_format_date_de(jinja::Value("abc")), jinja::Value("abc"));
  const jinja::Value five(5);
  EXPECT_EQ(app::_format_date_de(five), five);
  // Equality is not relied on alone: the filter must hand back a number as a number, not as the
  // text "5".
  EXPECT_TRUE(app::_format_date_de(five).is_int());
  EXPECT_EQ(app::_format_date_de(jinja::Value("2024-05-03 12:34:56")).str(), "03.05.2024 14:34:56");
}

// Times that are local already are only put into German order; database
// timestamps shown as a day take the local day, which may differ from UTC's.
TEST(FormatDateDe, LocalTextsAndDays) {
  // One input goes through both functions. The local column never shifts the hour, while the day
  // column converts first: 23:30 UTC on 31 December is 00:30 on 1 January in Berlin. Without
  // seconds the local text stays untouched, yet the day is still found. Empty text stays empty in
  // one and becomes a dash in the other.
  struct Case {
    const char* text;
    const char* local;
    const char* day;
  } cases[] = {
      {"2026-12-18 08:05:28", "18.12.2026 08:05:28", "18.12.2026"},
      {"2026-12-31 23:30:00", "31.12.2026 23:30:00", "01.01.2027"},
      {"2026-06-30 22:00:00", "30.06.2026 22:00:00", "01.07.2026"},
      {"2026-12-18", "18.12.2026", "18.12.2026"},
      {"2026-12-18 08:05", "2026-12-18 08:05", "18.12.2026"},
      {"", "", "\u2013"},
      {"unbekannt", "unbekannt", "unbekannt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::format_local_date_de(c.text), c.local) << c.text;
    EXPECT_EQ(app::format_day_de(c.text), c.day) << c.text;
  }
}

// Holds just the two keys the grouping tests need: the date to group by, and an id to recognise
// the entry afterwards.
jinja::Value entry(const char* created_at, int id) {
  jinja::Dict d;
  d.set(std::string("id"), jinja::Value(id));
  d.set(std::string("created_at"), jinja::Value(created_at));
  return jinja::Value(std::move(d));
}

// Each group is a two-element list, the label first and its entries second. Keeping only the ids,
// in order, lets a test compare groups with plain literals.
std::vector<std::pair<std::string, std::vector<int64_t>>> groups_of(const jinja::Value& groups) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> out;
  for (const auto& g : groups.list()) {
    std::vector<int64_t> ids;
    for (const auto& e : g.list()[1].list()) ids.push_back(e.getitem(jinja::Value("id")).as_int());
    out.emplace_back(g.list()[0].str(), ids);
  }
  return out;
}

// Only neighbours share a group; nothing is sorted or merged across a gap, which is why "Heute"
// appears twice.
TEST(GroupByDay, LabelsAndRunsOfNeighbours) {
  const year_month_day today{year{2024}, month{6}, day{12}};  // summer time, UTC+2
  jinja::List entries{
      entry("2024-06-11 22:30:00", 1),                                   // 00:30 local on the 12th: today
      entry("2024-06-12 08:00:00", 2), entry("2024-06-10 23:30:00", 3),  // 01:30 local on the 11th: yesterday
      entry("2024-06-12 09:00:00", 4),                                   // today again: a new run
      entry("2024-06-01 10:00:00", 5), entry("2024-06-01", 6),
  };
  const auto groups = groups_of(app::_group_by_day(jinja::Value(entries), today));
  // Entries 5 and 6 fall together although one has a time and the other is a bare date: 10:00 UTC
  // is 12:00 local, still 1 June.
  const std::vector<std::pair<std::string, std::vector<int64_t>>> expected = {
      {"Heute", {1, 2}}, {"Gestern", {3}}, {"Heute", {4}}, {"01.06.2024", {5, 6}}};
  EXPECT_EQ(groups, expected);
  EXPECT_TRUE(app::_group_by_day(jinja::Value(jinja::List{}), today).list().empty());
}

// Unlike the formatting functions, which pass odd text through, grouping throws on empty text, on
// text that is no date, on an impossible day and on a missing created_at key.
TEST(GroupByDay, EntriesWithoutADateFail) {
  const year_month_day today{year{2024}, month{6}, day{12}};
  for (const char* bad : {"", "abc", "2024-02-30"}) {
    EXPECT_THROW(app::_group_by_day(jinja::Value(jinja::List{entry(bad, 1)}), today), std::exception) << bad;
  }
  jinja::Dict no_date;
  no_date.set(std::string("id"), jinja::Value(1));
  EXPECT_THROW(app::_group_by_day(jinja::Value(jinja::List{jinja::Value(no_date)}), today), std::exception);
}

TEST(PdfFontFaces, TwoRulesLatinExtFirstCachedAfterTheFirstCall) {
  const char* src = std::getenv("NORVELKA_SOURCE_DIR");
  // Stops the test here, because building a path from a null pointer is undefined.
  ASSERT_NE(src, nullptr);
  const auto fonts = std::filesystem::path(src) / "app" / "static" / "fonts";
  // Has to be the first call in the process, since its result is kept: an earlier call with
  // another folder would decide the text checked below.
  const jinja::Value block = app::_pdf_font_faces(fonts);
  ASSERT_TRUE(block.is_safe());
  const std::string& text = block.str();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(text.rfind("<style>\n@font-face { font-family: 'Geist'; font-style: normal; font-weight: 100 900; "
                       "src: url(data:font/woff2;base64,d09GMg",
                       0),
            0u);
  EXPECT_EQ(text.substr(text.size() - 9), "\n</style>");
  const auto ext = text.find("unicode-range: U+0100-02BA");
  const auto latin = text.find("unicode-range: U+0000-00FF");
  ASSERT_NE(ext, std::string::npos);
  // A missing range would give npos, the largest value, and the order check below would then pass
  // wrongly; hence the stop.
  ASSERT_NE(latin, std::string::npos);
  EXPECT_LT(ext, latin);
  EXPECT_NE(text.find("U+A720-A7FF; }\n@font-face {"), std::string::npos);
  EXPECT_TRUE(text.ends_with("U+FFFD; }\n</style>"));
  // Later calls come from memory, even when the folder is gone.
  EXPECT_EQ(app::_pdf_font_faces("/nonexistent").str(), text);
}

}  // namespace
