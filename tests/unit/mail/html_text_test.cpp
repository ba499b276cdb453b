// The plain-text alternative of an HTML mail, case by case.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/mail/html_text.h"

namespace {

using app::mail::client::html_to_text;

// Checks the conversion of an HTML mail to plain text with a table of small inputs, each pinning
// one rule, followed by one input with broken encoding. A case holds a name, the HTML and the
// complete expected text. Even an empty mail gives a single line break, and each expected text
// ends with exactly one.
struct Case {
  const char* name;
  std::string html;
  std::string text;
};

TEST(HtmlToText, Cases) {
  // Some results depend on the order of the steps. A link's target is compared with its text
  // before references are decoded, so "&amp;" against "&" counts as different and the target is
  // appended, though both look alike in the result. Tags go before decoding, so "&lt;b&gt;"
  // survives as "<b>". The strings with \x0b, \x1c and \xA8 are split because a hex escape would
  // swallow a following letter such as b, c or d.
  const std::vector<Case> cases = {
      {"empty", "", "\n"},
      {"blanks only", "   \t  ", "\n"},
      {"tags only", "<div><span></span></div>", "\n"},
      {"script and style vanish with content", "a<script type=\"x\">var x = '<p>';</script>b<STYLE>p {}</Style>c",
       "abc\n"},
      {"script without closing tag keeps its content", "a<script>var x = 1;", "avar x = 1;\n"},
      {"closing tag with a blank is no end", "a<script>x</script >b", "axb\n"},
      {"link text and target", "<a href=\"https://x.de/a\">Seite</a>", "Seite (https://x.de/a)\n"},
      {"link text equals target", "<a href=\"https://x.de\">https://x.de</a>", "https://x.de\n"},
      {"mail link with its address", "<a href=\"mailto:a@b.de\">a@b.de</a>", "a@b.de\n"},
      {"mail link without text", "<a href=\"mailto:a@b.de\"></a>", "a@b.de\n"},
      {"link without text", "<a class=\"k\" href=\"https://x.de\"> </a>", "https://x.de\n"},
      {"image-only link vanishes", "x<a href=\"https://x.de\"><img src=\"l.png\"></a>y", "xy\n"},
      {"image and text", "<a href=\"https://x.de\"><img src=\"l.png\"> Logo</a>", "Logo (https://x.de)\n"},
      {"tags inside link text add no break", "<a href=\"u\">A<br>B <b>C</b></a>", "AB C (u)\n"},
      {"encoded ampersand in target", "<a href=\"https://x.de/?a=1&amp;b=2\">https://x.de/?a=1&b=2</a>",
       "https://x.de/?a=1&b=2 (https://x.de/?a=1&b=2)\n"},
      {"same encoding on both sides", "<a href=\"https://x.de/?a=1&amp;b=2\">https://x.de/?a=1&amp;b=2</a>",
       "https://x.de/?a=1&b=2\n"},
      {"capital mail prefix stays", "<a href=\"MAILTO:a@b.de\">a@b.de</a>", "a@b.de (MAILTO:a@b.de)\n"},
      {"single-quoted target is no link", "<a href='https://x.de'>Seite</a>", "Seite\n"},
      {"other tag beginning with a", "<abbr href=\"https://x.de\">WHO</abbr>", "WHO\n"},
      {"line breaks in any spelling", "a<br>b<BR/>c<br />d<Br\t/>e", "a\nb\nc\nd\ne\n"},
      {"line break with class gives none", "a<br class=\"x\">b", "ab\n"},
      {"two paragraphs", "<p>Eins</p><p>Zwei</p>", "Eins\n\nZwei\n"},
      {"at most one empty line", "<div><p>A</p></div></div><br><br><br><p>B</p>", "A\n\nB\n"},
      {"table cells run together, rows break", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
       "ab\n\nc\n"},
      {"list items", "<ul><li>Eins</li><li class=\"x\">Zwei</li></ul>", "- Eins\n- Zwei\n"},
      {"nested list continues the line", "<ul><li>A<ul><li>B</li></ul></li></ul>", "- A- B\n"},
      {"no-break spaces and tabs", "a&nbsp; \xC2\xA0 b\tc", "a b c\n"},
      {"blanks at line ends", "  a  <br>   b   ", "a\nb\n"},
      {"text around tags stays", "vorher<b>mitte</b>nachher", "vorhermittenachher\n"},
      {"encoded angle brackets survive", "&lt;b&gt;fett&lt;/b&gt;", "<b>fett</b>\n"},
      {"comment vanishes", "a<!-- hidden -->b", "ab\n"},
      {"other line boundaries",
       "a\x0b"
       "b\x1c"
       "c\xE2\x80\xA8"
       "d",
       "a\nb\nc\nd\n"},
      {"carriage returns", "a\r\nb\rc", "a\nb\nc\n"},
      {"numeric references", "&#8364; &#x20AC;", "€ €\n"},
  };
  // The name is printed on a failure, and the remaining cases still run.
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

TEST(HtmlToText, InvalidUtf8StillGivesText) {
  // The byte FF can't occur in UTF-8. It must pass through unchanged while the paragraph tags
  // around it are still removed, so a wrongly encoded mail keeps its text.
  EXPECT_EQ(html_to_text("<p>a\xFF"
                         "b</p>"),
            "a\xFF"
            "b\n");
}

}  // namespace
