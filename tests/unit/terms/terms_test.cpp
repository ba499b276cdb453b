// The terms of use: header line, renderer and acceptance records.

#include <gtest/gtest.h>

#include "app/terms.h"
#include "common/setup_done.h"
#include "unit/legal_watch/legal_test_support.h"

namespace {

namespace terms = app::terms;

// One renderer case: the terms text as typed and the exact HTML it must give, compared byte for
// byte, line breaks between blocks included.
struct Pair {
  const char* markdown;
  const char* html;
};

// The table fixes how lines become blocks. Title and Fassung lines vanish without ending a
// paragraph, so eins, Fassung 2, zwei stays one paragraph with one line break. Only one or two #
// before a space are heading marks, and ** without a partner stays text. A table's first row is
// the header even if it holds only dashes; later rows of dashes, colons or blanks are dropped.
TEST(TermsRenderer, BlocksAsInputHtmlPairs) {
  const Pair cases[] = {
      {"", ""},
      {"# Titel\nFassung 1.0 · Stand: heute\nText", "<p>Text</p>"},
      {"Fassung kaputt-1 ohne Stand\nText", "<p>Text</p>"},
      {"eins\nFassung 2\nzwei", "<p>eins<br>zwei</p>"},
      {"eins\r\nzwei\rdrei", "<p>eins<br>zwei<br>drei</p>"},
      {"eins\n\nzwei", "<p>eins</p>\n<p>zwei</p>"},
      {"### drei\n#ohne", "<p>### drei<br>#ohne</p>"},
      {"## Kopf **fett**", "<h2>Kopf <b>fett</b></h2>"},
      {"Text\n  - eins\n- zwei\nnach", "<p>Text</p>\n<ul><li>eins</li><li>zwei</li></ul>\n<p>nach</p>"},
      {"| a | b |\n|---|:-:|\n| 1 | 2 |\n- nach",
       "<div class=\"overflow-x-auto\"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td>"
       "<td>2</td></tr></tbody></table></div>\n<ul><li>nach</li></ul>"},
      {"| a |\n| 1 | 2 | 3 |\n| -- |\n|  |",
       "<div class=\"overflow-x-auto\"><table><thead><tr><th>a</th></tr></thead><tbody><tr><td>1</td><td>2</td>"
       "<td>3</td></tr></tbody></table></div>"},
      {"|---|",
       "<div class=\"overflow-x-auto\"><table><thead><tr><th>---</th></tr></thead><tbody></tbody></table></div>"},
      {"|", "<div class=\"overflow-x-auto\"><table><thead><tr><th></th></tr></thead><tbody></tbody></table></div>"},
      {"<script>&\"'", "<p>&lt;script&gt;&amp;&#34;&#39;</p>"},
      {"**a** und **b** und ** c", "<p><b>a</b> und <b>b</b> und ** c</p>"},
      {"****", "<p>****</p>"},
      {"\xEF\xBB\xBF# Titel", "<p>\xEF\xBB\xBF# Titel</p>"},
  };
  // The cases share this one line, so the streamed input is what tells which entry failed.
  for (const Pair& c : cases) EXPECT_EQ(terms::render_html_of(c.markdown), c.html) << c.markdown;
}

TEST(TermsRenderer, HeaderLine) {
  using H = std::pair<std::string, std::string>;
  // Blanks after the date are trimmed. The parentheses around H keep the comma in its braces from
  // splitting the macro's arguments.
  EXPECT_EQ(terms::detail::_header_of("# T\nFassung 1.2_b · Stand: 1. Mai 2025  \nText"), (H{"1.2_b", "1. Mai 2025"}));
  EXPECT_EQ(terms::detail::_header_of("Fassung 3·Stand:5.5.2025"), (H{"3", "5.5.2025"}));
  // A hyphen is no version character, and a line that does not fit gives up both values: the date
  // is lost with the version.
  EXPECT_EQ(terms::detail::_header_of("Fassung 1-2 · Stand: heute"), (H{"?", ""}));
  EXPECT_EQ(terms::detail::_header_of("Text ohne Kopf"), (H{"?", ""}));
  // The first fitting line wins, and the carriage return ends the line, so the date is "a" without
  // it.
  EXPECT_EQ(terms::detail::_header_of("Fassung 1 · Stand: a\r\nFassung 2 · Stand: b"), (H{"1", "a"}));
}

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class TermsApp : public legal_test::LegalApp {};

TEST_F(TermsApp, ShippedFileHasVersionAndTheWord) {
  EXPECT_NE(terms::VERSION(), "?");
  EXPECT_FALSE(terms::STAND().empty());
  const std::string html = terms::render_html().str();
  EXPECT_NE(html.find("Nutzungsrecht"), std::string::npos);
  EXPECT_EQ(html.find("Fassung"), std::string::npos);
  EXPECT_EQ(html.find("Stand:"), std::string::npos);
  EXPECT_EQ(html.find("Nutzungs- und Lizenzbedingungen f"), std::string::npos);  // the title line
  EXPECT_TRUE(terms::URL().starts_with("https://"));
  EXPECT_TRUE(terms::URL().ends_with("/nutzungsbedingungen"));
}

// Outside an application the terms are looked for beside the running
// program, where this test program has none: that read fails, and the next
// one, from the application's folder, finds the version after all instead
// of keeping "?" for the rest of the process.
TEST_F(TermsApp, FailedReadOfTheVersionIsTriedAgain) {
  // Leaves the application, so that the next read happens outside any context.
  ctx.reset();
  // A version that was read once is kept for the process, so after an earlier successful read
  // there is no failure left to provoke.
  if (terms::VERSION() != "?") GTEST_SKIP() << "the terms were read earlier in this process";
  ctx = std::make_unique<web::AppContext>(*application);
  EXPECT_EQ(terms::VERSION(), test_common::shipped_terms_version());
  EXPECT_FALSE(terms::STAND().empty());
}

TEST_F(TermsApp, AcceptanceFollowsTheVersion) {
  // The test folder comes with the terms accepted; start without.
  db().execute("DELETE FROM settings WHERE key LIKE 'terms_accepted_%'");
  db().commit();
  // Neither a version nor a time is recorded; both are nullopt rather than empty strings.
  EXPECT_EQ(terms::accepted(db()), (std::pair<std::optional<std::string>, std::optional<std::string>>{}));
  EXPECT_TRUE(terms::needs_acceptance(db()));
  auto record = terms::context(db());
  EXPECT_TRUE(record.getattr("needs").truthy());
  EXPECT_TRUE(record.getattr("accepted_at").is_none());

  terms::accept(db(), at(2025, 7, 1, 9, 5));
  db().commit();
  EXPECT_FALSE(terms::needs_acceptance(db()));
  EXPECT_EQ(setting("terms_accepted_at"), "01.07.2025 09:05");
  // A second acceptance replaces the stored time instead of keeping the first one.
  terms::accept(db(), at(2025, 8, 2, 18, 30));
  EXPECT_EQ(setting("terms_accepted_at"), "02.08.2025 18:30");
  record = terms::context(db());
  EXPECT_FALSE(record.getattr("needs").truthy());
  EXPECT_EQ(record.getattr("accepted_version").str(), terms::VERSION());

  // Another spelling of the version counts as another version.
  set("terms_accepted_version", " " + terms::VERSION());
  // The comparison is exact: a single leading blank is enough to ask for acceptance again.
  EXPECT_TRUE(terms::needs_acceptance(db()));
}

}  // namespace
