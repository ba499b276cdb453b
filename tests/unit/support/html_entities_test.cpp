// Character references decode as the HTML standard decodes them in text: the
// standard's named table (with legacy names matched by longest prefix) and
// its rules for invalid numbers. Python is the reference.

#include <gtest/gtest.h>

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
