// The sanitiser of the HTML signature, its two settings and the settings
// store's HTML signature in both modes.

#include <random>

#include "app/db/mail_signature.h"
#include "app/db/settings.h"
#include "settings_test_util.h"
#include "support/regex.h"

namespace {

using app::db::signature::clean;
using settings_test::SettingsDb;

// A case that loses no image leaves the last field out, and the default of 0 then still demands a
// dropped count of zero.
struct Case {
  const char* input;
  const char* output;
  int dropped = 0;
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a count to
// maintain. The checks are EXPECTs that print the input, so one failing row doesn't hide the rows
// after it.
template <std::size_t N>
void check_all(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    // clean returns a pair: the cleaned markup, then the number of images it left out.
    const auto [out, dropped] = clean(c.input);
    EXPECT_EQ(out, c.output) << "input: " << c.input;
    EXPECT_EQ(dropped, c.dropped) << "input: " << c.input;
  }
}

// Markup without any visible text collapses to the empty string, even if it holds tags. A
// non-breaking space counts as blank here, both as an entity and as the character itself. Real
// text is trimmed at both ends.
TEST(SignatureClean, EmptyAndBlankInput) {
  const Case cases[] = {
      {"", ""}, {"   \n\t ", ""}, {"<br><br/>&nbsp; \u00a0<p></p><div> </div>", ""}, {"<p/>", ""}, {"  Gruß  ", "Gruß"},
  };
  check_all(cases);
}

// Tag and attribute names come out in lower case while values keep their case, and an attribute
// without a value gets an empty one. Entities are decoded first and escaped again on output, so
// &apos; returns as &#x27; and &nbsp; as the plain character. Quotes are escaped inside attribute
// values but not in text. A tag that isn't kept, such as h1 or li, loses only its markup; its text
// stays. A "<" followed by a blank or a digit is text.
TEST(SignatureClean, NamesValuesAndEscaping) {
  const Case cases[] = {
      {"<P ALIGN=\"Center\">Hallo</P>", "<p align=\"Center\">Hallo</p>"},
      {"<td width>x</td>", "<td width=\"\">x</td>"},
      {"Tom & \"Jerry\" 'n' <3 &amp; &lt;b&gt;", "Tom &amp; \"Jerry\" 'n' &lt;3 &amp; &lt;b&gt;"},
      {"<span title='a \"b\" &amp; c&apos;s'>x</span>", "<span title=\"a &quot;b&quot; &amp; c&#x27;s\">x</span>"},
      {"a&nbsp;b", "a\u00a0b"},
      {"<div class=\"x\" id=\"y\" onclick=\"evil()\" color=\"red\">t</div>", "<div color=\"red\">t</div>"},
      {"<font face=\"Arial\" size=\"2\" color=\"#333\">t</font>", "<font color=\"#333\">t</font>"},
      {"<h1>Titel</h1><ul><li>eins</li></ul>", "Titeleins"},
      {"x<!-- Kommentar --><!DOCTYPE html><?xml version=\"1.0\"?>y", "xy"},
      {"a < b", "a &lt; b"},
  };
  check_all(cases);
}

// Removing mso- declarations has to repeat until none is left. In "msmso-a:1;o-b:2;color:red"
// taking out "mso-a:1;" joins the rest to "mso-b:2;color:red", which is a new mso- declaration;
// only the next pass leaves "color:red". The contents of title and style vanish with their tags,
// whereas o:p loses only the tags.
TEST(SignatureClean, OfficeDocument) {
  const Case cases[] = {
      {"<html><head><meta charset=\"utf-8\"><title>T</title><style>p{color:red}</style></head>"
       "<body><p class=\"MsoNormal\" style=\"margin:0;mso-line-height-rule:exactly\">Anna</p></body></html>",
       "<p style=\"margin:0;\">Anna</p>"},
      {"<p style=\"mso-bidi-font-weight:bold; mso-x: 1\">x</p>", "<p>x</p>"},
      {"<p style=\"msmso-a:1;o-b:2;color:red\">x</p>", "<p style=\"color:red\">x</p>"},
      {"<o:p>Text</o:p>", "Text"},
  };
  check_all(cases);
}

// One forbidden part costs the whole style attribute, not just its declaration. The match ignores
// case, allows a blank before the bracket of url and also hits longer names: background-position
// goes because it contains position. A backslash is enough too, since CSS escapes could spell a
// forbidden word. The last row shows that a harmless style is only trimmed.
TEST(SignatureClean, StylesRemovedWhole) {
  const Case cases[] = {
      {"<p style=\"background: URL (x.png)\">a</p>", "<p>a</p>"},
      {"<p style=\"width: expression(alert(1))\">a</p>", "<p>a</p>"},
      {"<p style=\"color: re\\64\">a</p>", "<p>a</p>"},
      {"<p style=\"Position: absolute\">a</p>", "<p>a</p>"},
      {"<p style=\"background-position: 0\">a</p>", "<p>a</p>"},
      {"<p style=\"behavior: x\">a</p>", "<p>a</p>"},
      {"<p style=\"-MOZ-binding: x\">a</p>", "<p>a</p>"},
      {"<p style=\"  color: red  \">a</p>", "<p style=\"color: red\">a</p>"},
  };
  check_all(cases);
}

// An image stays only with an https address; otherwise the whole tag goes and is counted, also
// when it has no src at all. An image inside a dropped script is not counted. A link with a
// refused address keeps its tag and text and loses just the href, without counting. Addresses are
// judged after decoding and trimming: &#106;avascript becomes javascript and is refused. Of two
// href attributes the first one wins.
TEST(SignatureClean, ImagesAndLinks) {
  const Case cases[] = {
      {"<img src=\"http://x.example/a.png\" alt=\"a\">", "", 1},
      {"<img src=\"data:image/png;base64,AAAA\">", "", 1},
      {"<img src=\"C:\\Users\\bild.png\">", "", 1},
      {"<img alt=\"ohne\">", "", 1},
      {"<img src=\"HTTPS://x.example/a.png\" alt=\"Logo\" onerror=\"x()\">",
       "<img src=\"HTTPS://x.example/a.png\" alt=\"Logo\">"},
      {"<img src=\"https://x.example/a.png\"/>", "<img src=\"https://x.example/a.png\">"},
      {"<script><img src=\"http://x\"></script>ok", "ok", 0},
      {"<a href=\"javascript:alert(1)\">A</a><a href=\"/rel\">B</a><a href=\"#top\">C</a>", "<a>A</a><a>B</a><a>C</a>"},
      {"<a href=\"  HTTPS://Shop.example/X  \">S</a>", "<a href=\"HTTPS://Shop.example/X\">S</a>"},
      {"<a href=\"mailto:a@b.example\">M</a>", "<a href=\"mailto:a@b.example\">M</a>"},
      {"<a href=\"&#104;ttps://x.example\">E</a>", "<a href=\"https://x.example\">E</a>"},
      {"<a href=\"&#106;avascript:x\">J</a>", "<a>J</a>"},
      {"<a href=\"https://ok.example\" href=\"javascript:x\">D</a>", "<a href=\"https://ok.example\">D</a>"},
  };
  check_all(cases);
}

// An end tag first closes whatever is still open inside its element, so </b> in the first row also
// closes the i, and the later </i> finds nothing to close and is ignored. Elements left open are
// closed at the end, innermost first. A dropped element takes its content along up to its end tag;
// without one, as with select or an embed lacking the slash, the rest of the input is lost. Inside
// a script, "<style>" is mere text and opens nothing.
TEST(SignatureClean, NestingAndDroppedContent) {
  const Case cases[] = {
      {"<b>a<i>b</b>c</i>d", "<b>a<i>b</i></b>cd"},
      {"</p>x</span></br>y", "xy"},
      {"<b>1<b>2</b>3</b>", "<b>1<b>2</b>3</b>"},
      {"<table><tr><td>a<td>b", "<table><tr><td>a<td>b</td></td></tr></table>"},
      {"vor<select><option>x</option>nach", "vor"},
      {"vor<embed src=\"x\">nach", "vor"},
      {"vor<embed src=\"x\"/>nach", "vornach"},
      {"<script>var s = '<style>';</script>nach", "nach"},
      {"<SCRIPT>x</script >nach", "nach"},
      {"<textarea><b>x</b></textarea>nach", "nach"},
      {"<form><p>in</p></form><p>aus</p>", "<p>aus</p>"},
      {"<b>offen", "<b>offen</b>"},
  };
  check_all(cases);
}

TEST(SignatureClean, LengthLimits) {
  // The image after 100,000 characters isn't counted, because the input is cut before it is read.
  const std::string filler(100000, 'x');
  EXPECT_EQ(clean(filler + "<img src=\"http://x\">").second, 0);
  // The removed image takes up no room in the output: the full 20,000 characters are still there
  // for text.
  const auto [out, dropped] = clean("<img src=\"http://x\">" + std::string(30000, 'y'));
  EXPECT_EQ(out, std::string(20000, 'y'));
  EXPECT_EQ(dropped, 1);
  // Characters, not bytes.
  EXPECT_EQ(clean(std::string(30000 / 2, 'a') + std::string("ä") + std::string(30000, 'b')).first.size(), 20000u + 1u);
}

// Random markup from pieces meant to hit the sanitiser's corners.
TEST(SignatureClean, PropertyOverGeneratedMarkup) {
  // Openers and closers are separate pieces, so random order yields unclosed, crossed and stray
  // tags. The escaped script tag is there to catch a text that is decoded but not escaped again.
  const std::vector<std::string> pieces = {"<b>",
                                           "</b>",
                                           "<i>",
                                           "</i>",
                                           "<p style=\"color:red;mso-x:1\">",
                                           "</p>",
                                           "<script>",
                                           "</script>",
                                           "<script>alert(1)</script>",
                                           "<style>alert{}</style>",
                                           "<img src=\"http://a.example/x.png\">",
                                           "<img src=\"https://a.example/x.png\" onload=\"x()\">",
                                           "<a href=\"javascript:x\" onclick=\"y\">",
                                           "<a href=\"https://a.example/?a=1&b=2\">",
                                           "</a>",
                                           "<select>",
                                           "</select>",
                                           "<style>",
                                           "</style>",
                                           "<table>",
                                           "<tr>",
                                           "<td width>",
                                           "text ",
                                           "&amp;",
                                           "&lt;script&gt;",
                                           "\"'",
                                           "<",
                                           ">",
                                           "&nbsp;",
                                           "<br/>",
                                           "<!-- c -->",
                                           "<div title='a\"b'>",
                                           "</div>",
                                           "<iframe>",
                                           "</iframe>",
                                           "<SPAN STYLE=\"msmso-a:1;o-b:2\">",
                                           "</span>",
                                           "<svg onload=x>",
                                           "</svg>",
                                           "<u>",
                                           "<img src=HTTPS://b/c>",
                                           "<a href=\" mailto:x@y \">",
                                           "<p/>",
                                           "\u00a0",
                                           "ü"};
  const support::Regex script_tag("(?i)<script"), event_attribute(R"((?i)<[^>]*\son[a-z]*=)"),
      plain_image(R"((?i)<img[^>]*src="(?!https://))"), script_link(R"((?i)href="javascript)");
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 random(26);
  // Both bounds of the distribution are inclusive, hence the size minus one.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), count(1, 30);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    for (std::size_t n = count(random); n > 0; --n) input += pieces[pick(random)];
    const auto [out, dropped] = clean(input);
    // Every "<" of the output starts a tag: a "<" of the text is escaped.
    EXPECT_FALSE(script_tag.search(out)) << input;
    EXPECT_FALSE(event_attribute.search(out)) << input;
    EXPECT_FALSE(plain_image.search(out)) << input;
    EXPECT_FALSE(script_link.search(out)) << input;
    // Cleaning must be stable: a second pass over its own output changes nothing and finds no
    // further image to drop.
    const auto again = clean(out);
    EXPECT_EQ(again.first, out) << input;
    EXPECT_EQ(again.second, 0) << input;
  }
}

class SignatureSettings : public SettingsDb {
 protected:
  // The source is set through a free function and not held by the fixture, so without this reset
  // it would outlast the test.
  void TearDown() override { app::settings::set_html_signature_source(nullptr); }
};

// The mode reads as html only if the stored mode is exactly "html" and some HTML is stored;
// otherwise it is text.
TEST_F(SignatureSettings, ModeAndStoredHtml) {
  using app::db::signature::get_html;
  using app::db::signature::get_mode;
  EXPECT_EQ(get_mode(db), "text");
  EXPECT_EQ(get_html(db), "");
  store("email_signature_mode", "html");
  EXPECT_EQ(get_mode(db), "text");
  store("email_signature_html", "<script>x</script>");
  EXPECT_EQ(get_mode(db), "html");
  // get_html hands out the stored text as it is, script included; the cleaning happens elsewhere.
  EXPECT_EQ(get_html(db), "<script>x</script>");
  // The HTML is still stored here, so these modes fall back to text for their spelling alone.
  for (const char* other : {"HTML", "text", " html", ""}) {
    store("email_signature_mode", other);
    EXPECT_EQ(get_mode(db), "text") << other;
  }
}

TEST_F(SignatureSettings, StoreUsesCleanedHtmlOnlyInHtmlMode) {
  app::db::signature::install();
  store("company_name", "Druckwerk");
  store("email_signature_html",
        "<p style=\"margin:0;mso-line-height-rule:exactly\">Anna</p><script>alert(1)</script>"
        "<img src=\"http://x.example/a.png\"><a href=\"javascript:x\">Shop</a>");
  // In the text mode the stored HTML is ignored, and the text signature comes out with its line
  // break as a br tag.
  EXPECT_EQ(app::settings::get_email_signature_html(db), "Viele Grüße<br>Druckwerk");
  store("email_signature_mode", "html");
  // The same stored value, now cleaned on reading: the mso- declaration, the script and the http
  // image are gone, and the link has lost its address.
  EXPECT_EQ(app::settings::get_email_signature_html(db), "<p style=\"margin:0;\">Anna</p><a>Shop</a>");
}

}  // namespace
