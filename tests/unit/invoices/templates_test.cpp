// The invoice module's customer texts: the mail templates are the texts the
// template-engine corpus checks against Jinja2, and the page footer shows
// the same lines as the corpus footer for each arrangement of legal links.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/core/templating.h"
#include "app/invoices/templates.h"
#include "common/temp_dir.h"
#include "support/text.h"
#include "unit/invoices/fixture.h"
#include "web/context.h"

namespace invoices_test {
namespace {

using Json = nlohmann::json;

// The mail cases of the engine corpus by name.
std::map<std::string, Json> corpus_cases() {
  // If the corpus file cannot be opened, the loop ends at once and the map stays empty. The tests
  // then fail on their counts or on cases.at instead of passing with nothing compared.
  std::ifstream in(test_common::source_dir() / "tests/unit/jinja/diff/cases/11_mails.jsonl");
  std::map<std::string, Json> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Json c = Json::parse(line);
    // Element 0 of a case is its name. The tests read element 1 as the template source, 2 as the
    // context and 4 as the sources by file name. A repeated name replaces the earlier case.
    cases[c[0].get<std::string>()] = c;
  }
  return cases;
}

// Converts recursively, so nested lists and dicts come along. is_number is also true for integers,
// so the integer check has to come first, or 3 would become the double 3.0.
jinja::Value value_of(const Json& j) {
  if (j.is_null()) return jinja::Value::none();
  if (j.is_boolean()) return jinja::Value(j.get<bool>());
  if (j.is_number_integer()) return jinja::Value(j.get<long long>());
  if (j.is_number()) return jinja::Value(j.get<double>());
  if (j.is_string()) return jinja::Value(j.get<std::string>());
  if (j.is_array()) {
    jinja::List list;
    for (const Json& e : j) list.push_back(value_of(e));
    return jinja::Value(std::move(list));
  }
  // Json is plain nlohmann::json here, which sorts object keys, so the dict receives them in
  // alphabetical order and not as the corpus line has them.
  jinja::Dict d;
  for (const auto& [k, v] : j.items()) d.set(k, value_of(v));
  return jinja::Value(std::move(d));
}

jinja::Dict context_of(const Json& c) {
  jinja::Dict d;
  // The signature is HTML already, so it is marked safe; autoescaping would otherwise print its
  // tags as text. This applies to a key of that name at the top level only.
  for (const auto& [k, v] : c[2].items())
    d.set(k, k == "signature" ? jinja::Value::safe(v.get<std::string>()) : value_of(v));
  return d;
}

// What a reader sees of a footer: tags dropped, entities and blanks evened out.
std::string visible(std::string html) {
  // A tag becomes a blank and not nothing, so that words of neighbouring elements do not run
  // together.
  html = std::regex_replace(html, std::regex("<[^>]*>"), " ");
  html = std::regex_replace(html, std::regex("&middot;"), "·");
  html = std::regex_replace(html, std::regex("\\s+"), " ");
  // Runs after the blanks are collapsed, so one optional blank on either side is enough. The colon
  // after https gets a blank as well, so a text compared with the result has to pass through
  // visible too.
  html = std::regex_replace(html, std::regex(" ?: ?"), ": ");
  return std::string(support::text::strip(html));
}

class Templates : public DbTest {
 protected:
  std::unique_ptr<web::AppContext> app_ctx;
  // gtest makes a new fixture object for each test, so the corpus is read again every time.
  std::map<std::string, Json> cases = corpus_cases();
  void SetUp() override {
    DbTest::SetUp();
    // Built from *application, so the base class is set up first; TearDown drops it before the
    // base in turn.
    app_ctx = std::make_unique<web::AppContext>(*application);
  }
  void TearDown() override {
    app_ctx.reset();
    DbTest::TearDown();
  }
  std::string render(const std::string& source, const jinja::Dict& values) {
    return app::jinja_env(*application).from_string(source, "", true).render(values);
  }
  // The text of a template under the templates folder.
  std::string source_of(const std::string& name) {
    // A missing template makes value() throw, which fails the test.
    return app::template_loader(*application)->get_source(name).value();
  }
};

TEST_F(Templates, MailTextsAreTheCorpusTexts) {
  const auto& withdrawal = app::invoices::WITHDRAWAL_CREDIT_NOTE_EMAIL_TEMPLATES;
  // A further entry would need its own family below, or its text would go unchecked.
  ASSERT_EQ(withdrawal.size(), 2u);
  struct Family {
    const char* prefix;
    std::string text;
  };
  const Family families[] = {
      {"mail/invoice_", source_of(app::invoices::INVOICE_EMAIL_TEMPLATE)},
      {"mail/credit_note_not_shipped", source_of(withdrawal.at("not_shipped"))},
      {"mail/credit_note_finalize", source_of(withdrawal.at("finalize"))},
  };
  for (const Family& family : families) {
    int seen = 0;
    for (const auto& [name, c] : cases) {
      // rfind with position 0 matches at the start only, which makes it a prefix test.
      if (name.rfind(family.prefix, 0) != 0) continue;
      ++seen;
      EXPECT_EQ(family.text, c[4]["mail.html"].get<std::string>()) << name;
    }
    // Without this, a prefix that matches no case would let the loop pass with nothing compared.
    EXPECT_GE(seen, 2) << family.prefix;
  }
}

TEST_F(Templates, InvoiceMailAsksForPaymentOrThanks) {
  struct Case {
    const char* name;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  const Case table[] = {
      {"mail/invoice_open_with_payment",
       {"Hallo Max Mustermann,<br><br>",
        "Bitte zahle den Betrag bis zum 15.03.2025 per Überweisung oder per PayPal &ndash; die Bankverbindung "
        "findest du in der Rechnung.<br><br>",
        "Ich melde mich wieder, sobald deine Bestellung versandt wird.",
        "<p>Viele Grüße<br>Anna Beispiel<br><em>Druckwerk &amp; Co.</em></p>"},
       {"und die Zahlung!"}},
      {"mail/invoice_open_no_payment_blocks", {"den Betrag bis zum "}, {"&ndash;", "und die Zahlung!"}},
      {"mail/invoice_paid_no_follow_up", {"Bestellung und die Zahlung!"}, {"Bitte zahl", "wieder, sobald"}},
  };
  for (const Case& c : table) {
    const std::string mail =
        app::render_mail(*application, app::invoices::INVOICE_EMAIL_TEMPLATE, context_of(cases.at(c.name)));
    for (const std::string& text : c.shown) EXPECT_NE(mail.find(text), std::string::npos) << c.name << ": " << text;
    for (const std::string& text : c.absent) EXPECT_EQ(mail.find(text), std::string::npos) << c.name << ": " << text;
  }
  // An open invoice without payment blocks ends the request after the date.
  const std::string plain = app::render_mail(*application, app::invoices::INVOICE_EMAIL_TEMPLATE,
                                             context_of(cases.at("mail/invoice_open_no_payment_blocks")));
  // The character class may take the closing dot and give it back, so 15.03.2025. directly
  // followed by two breaks matches, while a date followed by further words does not.
  EXPECT_TRUE(std::regex_search(plain, std::regex("bis zum [0-9.]+\\.<br><br>"))) << plain;
}

// The corpus footer with each link's word "Link" replaced by its address:
// what paper can carry.
std::string with_addresses(std::string corpus) {
  // Group 1 is the variable inside href, group 2 the remaining attributes. Only the link's text
  // changes; a link whose text is not exactly Link stays as it is.
  return std::regex_replace(corpus, std::regex(R"re(<a href="\{\{ (\w+) \}\}"([^>]*)>Link</a>)re"),
                            R"re(<a href="{{ $1 }}"$2>{{ $1 }}</a>)re");
}

TEST_F(Templates, FooterShowsTheLinesOfTheCorpusFooter) {
  const std::string& footer = app::invoices::INVOICE_FOOTER_TEMPLATE;
  ASSERT_EQ(footer.front(), '\n');
  ASSERT_EQ(footer.back(), '\n');
  // The count includes the first and last newline checked above, so 24 lines lie between them.
  EXPECT_EQ(std::count(footer.begin(), footer.end(), '\n'), 25);
  const std::map<std::string, std::string> expected = {
      {"mail/footer_all_links_separate",
       "AGB: https://druckwerk.example/agb?v=2&amp;lang=de · Widerrufsbelehrung: https://druckwerk.example/widerruf "
       "· Datenschutzhinweise: https://druckwerk.example/datenschutz Anna Beispiel · info@druckwerk.example · "
       "St.-Nr. 12/345/67890 · Seite von"},
      {"mail/footer_privacy_only", "Datenschutzhinweise: https://x.example/ds"},
      {"mail/footer_no_links", "Seite von"},
  };
  int seen = 0;
  for (const auto& [name, c] : cases) {
    if (name.rfind("mail/footer_", 0) != 0) continue;
    ++seen;
    const jinja::Dict values = context_of(c);
    const std::string ours = visible(render(footer, values));
    EXPECT_EQ(ours, visible(render(with_addresses(c[1].get<std::string>()), values))) << name;
    EXPECT_EQ(ours.find(">Link<"), std::string::npos) << ours;
    if (expected.count(name)) {
      // The expected text goes through visible as well, so that its colons and blanks are evened
      // out like those of the footer.
      EXPECT_NE(ours.find(visible(expected.at(name))), std::string::npos) << name << ": " << ours;
    }
    if (name == "mail/footer_privacy_only") {
      EXPECT_EQ(ours.find("· Datenschutz"), std::string::npos) << ours;
    }
    if (name == "mail/footer_no_links") {
      EXPECT_EQ(ours.find("Link"), std::string::npos) << ours;
    }
  }
  // An exact count: a footer case added to the corpus has to be acknowledged here, and an empty
  // corpus cannot pass.
  EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace invoices_test
