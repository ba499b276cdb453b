/*
 * Checks the text helpers for lines, white space, replacing and case against Python's string
 * methods. Tables with hand-written results come first and run everywhere. The later tests pass
 * whole sets of texts or characters to a real Python and expect equal answers for each; they are
 * skipped without the interpreter. Results that are views are copied into strings before they are
 * compared.
 */
#include <gtest/gtest.h>

#include "python_oracle.h"
#include "support/encoding.h"
#include "support/text.h"

using namespace support::text;

namespace {

// A view owns no text, so the copy must be made while the text it points into is still alive; in
// the calls below that is until the end of the statement.
std::vector<std::string> strings(const std::vector<std::string_view>& parts) {
  return {parts.begin(), parts.end()};
}

// Texts for the comparisons with Python: every line boundary, the white
// space set and its near misses, case-mapping specials.
const std::vector<std::string> samples = {
    "",
    "a",
    "\n",
    "a\nb",
    "a\r\nb\rc\n",
    "x\r\r\ny\n\n",
    "1\v2\f3\x1c"
    "4\x1d"
    "5\x1e"
    "6\x1f"
    "7",
    "a\u0085b\u2028c\u2029d",
    "\r",
    "\r\n\r\n",
    "  \t hallo welt \n ",
    "\u00a0\u1680\u2000\u200a\u202f\u205f\u3000x\u3000",
    "\u200bx\u200b",
    "\u180ey\u180e",
    "\x1c\x1d\x1e\x1f z \x1f",
    "Straße Grüße ÄÖÜ",
    "İstanbul",
    "ΟΔΥΣΣΕΥΣ ΣΑΣ",
    "ǅemal ǆ ǈ",
    "ﬁx ﬂy ŉ",
    "they're bill's friends from the UK",
    "hello wORLD 3d-druck_teil x2y",
    "ΣΑ Σ. aΣ",
    "mIxEd ÇaSe àéîõü",
    "ß",
    "\u0130\u0049",
};

}  // namespace

TEST(Splitlines, Boundaries) {
  // "\r\n" is one boundary, but "\n\r" is two with an empty line between them. A boundary at the
  // end starts no further line, so "a\n" gives one. "\x1f" does not break a line although it
  // counts as white space. The literals are split after hex escapes because a following b, c, d or
  // e would be read as another hex digit.
  const struct {
    std::string text;
    std::vector<std::string> lines;
    std::vector<std::string> kept;
  } cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"\n", {""}, {"\n"}},
      {"a\n", {"a"}, {"a\n"}},
      {"a\r\nb", {"a", "b"}, {"a\r\n", "b"}},
      {"a\n\rb", {"a", "", "b"}, {"a\n", "\r", "b"}},
      {"a\vb\fc", {"a", "b", "c"}, {"a\v", "b\f", "c"}},
      {"a\x1c"
       "b\x1d"
       "c\x1e"
       "d\x1f"
       "e",
       {"a", "b", "c",
        "d\x1f"
        "e"},
       {"a\x1c", "b\x1d", "c\x1e",
        "d\x1f"
        "e"}},
      {"a\u0085b\u2028c\u2029", {"a", "b", "c"}, {"a\u0085", "b\u2028", "c\u2029"}},
      {"\u00c2\u0085", {"\u00c2"}, {"\u00c2\u0085"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strings(splitlines(c.text)), c.lines);
    // With the flag set each line keeps its own boundary, so joining the pieces gives the original
    // text again.
    EXPECT_EQ(strings(splitlines(c.text, true)), c.kept);
  }
}

TEST(Strip, UnicodeWhiteSpace) {
  EXPECT_EQ(strip(" \t\n\r\v\f\x1c\x1d\x1e\x1f x y \u00a0\u2003\u3000\u2028\u0085"), "x y");
  EXPECT_EQ(strip("\u200bx"), "\u200bx");  // zero-width space is no white space
  EXPECT_EQ(lstrip("  a  "), "a  ");
  EXPECT_EQ(rstrip("  a  "), "  a");
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(strip(""), "");
  // The second argument is a set of characters, not a prefix: both leading quotes go, and the
  // blank inside stays.
  EXPECT_EQ(strip("\"\"pfad/mit leer\"", "\""), "pfad/mit leer");
  // Both quotation marks take three bytes in UTF-8 and share the first two, so whole characters
  // have to be compared. Their order in the set does not matter.
  EXPECT_EQ(strip("„x“", "“„"), "x");
  EXPECT_EQ(lstrip("0012300", "0"), "12300");
  EXPECT_EQ(rstrip("0012300", "0"), "00123");
  EXPECT_EQ(strip("\xff x \xff"), "\xff x \xff");  // invalid bytes are kept
}

TEST(SplitWhitespace, RunsSeparate) {
  // White space at either end and runs of it in the middle give no empty pieces.
  EXPECT_EQ(strings(split_whitespace("  a  b\tc\n\u00a0d\u3000")), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(split_whitespace(" \t ").empty());
  EXPECT_EQ(strings(split_whitespace("a\u200bb")), (std::vector<std::string>{"a\u200bb"}));
}

TEST(ReplaceAll, Table) {
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* out;
  } cases[] = {
      {"a\r\nb\r\n", "\r\n", "\n", "a\nb\n"},
      {"{x} und {x}", "{x}", "Wert", "Wert und Wert"},
      {"aaa", "aa", "b", "ba"},  // left to right, no overlap
      {"ab", "a", "aa", "aab"},  // the inserted text is not searched again
      {"Straße", "ß", "ss", "Strasse"},
      {"ohne", "x", "y", "ohne"},
      {"abc", "", "-", "abc"},  // an empty pattern changes nothing
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out) << c.text;
}

TEST(CaseMapping, Table) {
  // Each row has a trap. "ß" grows to two letters in upper case and casefold. A Greek sigma at the
  // end of a word has its own lower-case form, which casefold does not use. title starts a word
  // after every character that is no letter, hence "They'Re" and "3D-Druck", while capitalize
  // touches only the first character. "ǆ" has a separate title form, "ǅ", that is not its upper
  // case.
  const struct {
    const char* text;
    const char* lower;
    const char* upper;
    const char* casefold;
    const char* title;
    const char* capitalize;
  } cases[] = {
      {"Straße", "straße", "STRASSE", "strasse", "Straße", "Straße"},
      {"ÄÖÜ äöü", "äöü äöü", "ÄÖÜ ÄÖÜ", "äöü äöü", "Äöü Äöü", "Äöü äöü"},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς", "ΟΔΥΣΣΕΥΣ", "οδυσσευσ", "Οδυσσευς", "Οδυσσευς"},
      {"they're bill's", "they're bill's", "THEY'RE BILL'S", "they're bill's", "They'Re Bill'S", "They're bill's"},
      {"ǆemal", "ǆemal", "ǄEMAL", "ǆemal", "ǅemal", "ǅemal"},
      {"ﬁx", "ﬁx", "FIX", "fix", "Fix", "Fix"},
      {"3d-druck x2y", "3d-druck x2y", "3D-DRUCK X2Y", "3d-druck x2y", "3D-Druck X2Y", "3d-druck x2y"},
  };
  // Bytes that are no UTF-8 become replacement characters, as ICU reads them.
  const struct {
    // Only the broken byte is replaced and the text around it is still mapped: "\xC4" announces a
    // second byte, but x is none, so x survives and becomes X. A lead byte cut off by the end of
    // the text and a stray continuation byte give one replacement character each.
    const char* text;
    const char* lower;
    const char* upper;
  } invalid[] = {
      {"Ab\xC3", "ab\uFFFD", "AB\uFFFD"},
      {"\xC4x\xC3\xA4", "\uFFFDx\u00E4", "\uFFFDX\u00C4"},
      {"\x80\xC3\x84", "\uFFFD\u00E4", "\uFFFD\u00C4"},
  };
  for (const auto& c : invalid) {
    EXPECT_EQ(lower(c.text), c.lower) << c.text;
    EXPECT_EQ(upper(c.text), c.upper) << c.text;
  }
  for (const auto& c : cases) {
    EXPECT_EQ(lower(c.text), c.lower) << c.text;
    EXPECT_EQ(upper(c.text), c.upper) << c.text;
    EXPECT_EQ(casefold(c.text), c.casefold) << c.text;
    EXPECT_EQ(title(c.text), c.title) << c.text;
    EXPECT_EQ(capitalize(c.text), c.capitalize) << c.text;
  }
}

TEST(TextAgainstPython, AllOperations) {
  SKIP_WITHOUT_PYTHON();
  support::json::Value in = samples;
  // Each sample is answered with one object that holds the results of all operations, so a single
  // start of Python serves the whole test.
  const auto out = oracle::run(R"(
res = []
for t in cases:
    res.append({'lines': t.splitlines(), 'kept': t.splitlines(True), 'strip': t.strip(), 'lstrip': t.lstrip(),
                'rstrip': t.rstrip(), 'split': t.split(), 'lower': t.lower(), 'upper': t.upper(),
                'casefold': t.casefold(), 'title': t.title(), 'capitalize': t.capitalize()})
print(json.dumps(res))
)",
                               in);
  // Samples and answers belong together by position only.
  ASSERT_EQ(out.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& t = samples[i];
    const auto& r = out[i];
    EXPECT_EQ(strings(splitlines(t)), r["lines"].get<std::vector<std::string>>()) << t;
    EXPECT_EQ(strings(splitlines(t, true)), r["kept"].get<std::vector<std::string>>()) << t;
    EXPECT_EQ(strip(t), r["strip"].get<std::string>()) << t;
    EXPECT_EQ(lstrip(t), r["lstrip"].get<std::string>()) << t;
    EXPECT_EQ(rstrip(t), r["rstrip"].get<std::string>()) << t;
    EXPECT_EQ(strings(split_whitespace(t)), r["split"].get<std::vector<std::string>>()) << t;
    EXPECT_EQ(lower(t), r["lower"].get<std::string>()) << t;
    EXPECT_EQ(upper(t), r["upper"].get<std::string>()) << t;
    EXPECT_EQ(casefold(t), r["casefold"].get<std::string>()) << t;
    EXPECT_EQ(title(t), r["title"].get<std::string>()) << t;
    EXPECT_EQ(capitalize(t), r["capitalize"].get<std::string>()) << t;
  }
}

TEST(TextAgainstPython, CaseMappingOfEveryLatinLetter) {
  // ASCII, Latin-1 and Latin Extended-A are mapped without ICU: each
  // character alone, between letters and after eight ASCII bytes (the
  // stretch that is mapped a word at a time) against Python's mapping.
  SKIP_WITHOUT_PYTHON();
  std::vector<std::string> texts;
  // The range ends at U+024F, beyond Latin Extended-A, whose last character is U+017F, so the step
  // from the direct mapping to the other path is covered as well. With three texts for each of the
  // 591 characters, Python gets 1773 texts in one run.
  for (char32_t cp = 1; cp < 0x250; ++cp) {
    std::string c;
    support::encoding::append_utf8(c, cp);
    texts.push_back(c);
    texts.push_back("A" + c + "b");
    texts.push_back("abcdEFGH" + c + "ijklMNOPqrst");
  }
  const auto out = oracle::run("print(json.dumps([[t.lower(), t.upper()] for t in cases]))\n", texts);
  ASSERT_EQ(out.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    const std::string want_lower = out[i][0].get<std::string>(), want_upper = out[i][1].get<std::string>();
    EXPECT_EQ(lower(t), want_lower) << t;
    EXPECT_EQ(upper(t), want_upper) << t;
    // The quick answers never contradict the mapping.
    if (case_unchanged(t, false)) EXPECT_EQ(want_lower, t) << t;
    // Only a yes is tested. The quick check may also answer no for a text that the mapping would
    // leave as it is; that costs time but gives no wrong result.
    if (case_unchanged(t, true)) EXPECT_EQ(want_upper, t) << t;
    // append_case may decline a text. If it accepts, the mapped text follows what was already
    // there; if it declines, the target must be untouched, so that a caller can go on with the
    // full mapping and append to the same string.
    for (const bool to_upper : {false, true}) {
      std::string appended = "x";
      if (append_case(t, to_upper, appended))
        EXPECT_EQ(appended, "x" + (to_upper ? want_upper : want_lower)) << t;
      else
        EXPECT_EQ(appended, "x") << t;
    }
  }
}

TEST(TextAgainstPython, WhiteSpaceSetOverTheBmp) {
  SKIP_WITHOUT_PYTHON();
  // The program does not use its cases, but the oracle still parses the input as JSON, so null is
  // sent. Only code numbers come back, which avoids having to encode surrogates as text.
  const auto out = oracle::run("print(json.dumps([c for c in range(0x30000) if chr(c).isspace()]))\n", nullptr);
  std::vector<char32_t> ours;
  // Both sides count upwards from 0 to 0x2FFFF, so the two lists can be compared directly without
  // sorting.
  for (char32_t c = 0; c < 0x30000; ++c)
    if (is_space(c)) ours.push_back(c);
  EXPECT_EQ(ours, out.get<std::vector<char32_t>>());
}
