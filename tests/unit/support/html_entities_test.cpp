// Character references decode as the HTML standard decodes them in text: the
// standard's named table (with legacy names matched by longest prefix) and
// its rules for invalid numbers; text escapes as the template engine and
// html.escape write it. Python is the reference.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "python_oracle.h"
#include "support/html_entities.h"

namespace {

TEST(HtmlUnescape, MatchesPythonOnTrickyReferences) {
  SKIP_WITHOUT_PYTHON();
  const std::vector<std::string> cases = {
      "",
      "no references",
      "&amp; &lt;b&gt; &quot;x&quot; &#39;",
      "&nbsp;&NotEqualTilde;&fjlig;",             // two-code-point values
      "&ampfoo; &ltx &notit; &notin; &copy2019",  // legacy names without ';' by longest prefix
      "&AMP &Amp; &amp",
      "&unknown; & &; &# &#x &#xZ &#;",
      "&#65;&#x41;&#X41;&#0065&#x41",
      "&#0; &#x80; &#x9F; &#13; &#x0d;",  // replacement table, NUL and CR
      "&#xD800; &#x110000; &#99999999999999999999999;",
      "&#1; &#x7F; &#xFDD0; &#xFFFE; &#x10FFFF;",  // dropped code points
      "&abcdefghijklmnopqrstuvwxyzabcdefghij;",    // longer than 32 characters
      "&äöü; &Ä;",
      "a&&amp;b",
      "&lt&gt&amp;&semi",
      "&#x26;lt; stays one level",
  };
  const auto expected =
      oracle::run("import html\nprint(json.dumps([html.unescape(c) for c in cases]))", support::json::Value(cases));
  ASSERT_TRUE(expected.is_array());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(support::html::unescape(cases[i]), expected[i].get<std::string>()) << cases[i];
}

}  // namespace

namespace {

// Texts with the five special characters at every position of every length
// up to 40 bytes (the scan tests 16, 8 or 4 bytes at a time and overlaps the
// rest), among ASCII and multi-byte characters.
std::vector<std::string> escape_samples() {
  std::vector<std::string> out = {"", "Straße & Söhne <GmbH>", "\"'\"'", "&amp;", "a\0<b"};
  out.back().assign("a\0<b", 4);
  for (std::size_t length = 1; length <= 40; ++length)
    for (std::size_t at = 0; at < length; ++at)
      for (const char special : {'&', '<', '>', '"', '\''}) {
        std::string text(length, 'x');
        text[at] = special;
        if (length > 3) text[length / 2 == at ? 0 : length / 2] = '\xC3';
        out.push_back(text);
      }
  for (std::size_t length = 0; length <= 40; ++length) out.emplace_back(length, 'y');
  return out;
}

}  // namespace

TEST(HtmlEscape, EachQuoteFormMatchesPython) {
  // decimal: the template engine's autoescape (MarkupSafe's bytes); named:
  // html.escape with quotes; kept: html.escape without them.
  SKIP_WITHOUT_PYTHON();
  const std::vector<std::string> samples = escape_samples();
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const std::string& s : samples) bytes.emplace_back(s.begin(), s.end());
  const auto out = oracle::run(R"(
import html
def decimal(t):
    return (t.replace('&', '&amp;').replace('>', '&gt;').replace('<', '&lt;')
             .replace("'", '&#39;').replace('"', '&#34;'))
res = []
for b in cases:
    t = bytes(b).decode('latin-1')
    res.append([list(x.encode('latin-1')) for x in (decimal(t), html.escape(t), html.escape(t, quote=False))]
               + [any(c in t for c in '&<>"\'')])
print(json.dumps(res))
)",
                               bytes);
  ASSERT_EQ(out.size(), samples.size());
  const auto text = [](const support::json::Value& v) {
    const auto b = v.get<std::vector<std::uint8_t>>();
    return std::string(b.begin(), b.end());
  };
  using support::html::Quotes;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& s = samples[i];
    EXPECT_EQ(support::html::escape(s), text(out[i][0])) << s;
    EXPECT_EQ(support::html::escape(s, Quotes::decimal), text(out[i][0])) << s;
    EXPECT_EQ(support::html::escape(s, Quotes::named), text(out[i][1])) << s;
    EXPECT_EQ(support::html::escape(s, Quotes::kept), text(out[i][2])) << s;
    EXPECT_EQ(support::html::has_special(s), out[i][3].get<bool>()) << s;
  }
}

TEST(HtmlEscape, AppendsToWhatIsThere) {
  std::string out = "<p>";
  support::html::escape("a&b", out);
  support::html::escape("'", out, support::html::Quotes::kept);
  EXPECT_EQ(out, "<p>a&amp;b'");
}
