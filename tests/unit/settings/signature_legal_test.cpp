// Mail signature, cancellation rules and legal documents.

#include "app/db/settings.h"
#include "settings_test_util.h"

namespace {

using namespace app::settings;
using settings_test::SettingsDb;
using settings_test::TempFolder;
namespace fs = std::filesystem;

// The HTML signature source is set through a free function and not stored in the database, so the
// fresh connection of each test does not reset it. Without this TearDown a fake source would still
// answer in the tests that follow.
class Signature : public SettingsDb {
 protected:
  void TearDown() override { set_html_signature_source(nullptr); }
};

// The default is the greeting, then owner and company, each on its own line. Names are trimmed
// before they are compared, so " Druckwerk " and "Druckwerk" give one line; a blank name gives no
// line. An owner called "Viele Grüße" repeats the greeting and is dropped as well, leaving the
// greeting and "X".
TEST_F(Signature, DefaultListsEachNameOnce) {
  struct Case {
    sql::Value owner, company;  // null: no row
    const char* expected;
  } cases[] = {
      {sql::Value(), sql::Value(), "Viele Grüße"},
      {"Anna Beispiel", "Druckwerk GmbH", "Viele Grüße\nAnna Beispiel\nDruckwerk GmbH"},
      {" Druckwerk ", "Druckwerk", "Viele Grüße\nDruckwerk"},
      {"   ", "Druckwerk", "Viele Grüße\nDruckwerk"},
      {"Anna", "", "Viele Grüße\nAnna"},
      {"Viele Grüße", "X", "Viele Grüße\nX"},
  };
  for (const auto& c : cases) {
    // A null in the table means that no row is written, so rows of the previous case have to go
    // first. An empty string, as in the "Anna" case, does write a row.
    clear();
    if (!c.owner.is_null()) store("company_owner_name", c.owner);
    if (!c.company.is_null()) store("company_name", c.company);
    EXPECT_EQ(default_email_signature(db), c.expected);
    // No plain signature is stored here, so this getter has to fall through to the default.
    EXPECT_EQ(get_email_signature_plain(db), c.expected);
  }
}

// Only a missing or empty text brings the default back. Three spaces count as a signature, and "
// Gruß\n" keeps its space and line break, because the getter neither trims nor normalises.
TEST_F(Signature, PlainSignatureIsTheStoredTextUnlessEmpty) {
  store("company_name", "Druckwerk");
  store(std::string(EMAIL_SIGNATURE_PLAIN_KEY), "");
  EXPECT_EQ(get_email_signature_plain(db), "Viele Grüße\nDruckwerk");
  store(std::string(EMAIL_SIGNATURE_PLAIN_KEY), "   ");
  EXPECT_EQ(get_email_signature_plain(db), "   ");
  store(std::string(EMAIL_SIGNATURE_PLAIN_KEY), " Gruß\n");
  EXPECT_EQ(get_email_signature_plain(db), " Gruß\n");
}

// Escaping comes before linking, so the anchor tags survive while typed markup does not. The
// ampersand in "?b=1&c=2" is already "&amp;" when it enters the href, and a quote in the address
// becomes "&#34;" and cannot end the attribute. "\r\n" is one break, U+2028 is a break too, and
// the newline at the very end adds no <br>. Links need a lower-case http or https, a label that is
// not empty and no space in the address; the no-break space \xc2\xa0 counts as a space. What does
// not match stays as typed.
TEST_F(Signature, HtmlSignatureEscapesFirstThenLinksAndJoinsLines) {
  struct Case {
    const char* plain;
    const char* html;
  } cases[] = {
      {"Eins\n\nDrei", "Eins<br><br>Drei"},
      {"Eins\nZwei\n", "Eins<br>Zwei"},
      {"Eins\r\nZwei\u2028Drei", "Eins<br>Zwei<br>Drei"},
      {"<b>fett</b> & \"x\" 'y'", "&lt;b&gt;fett&lt;/b&gt; &amp; &#34;x&#34; &#39;y&#39;"},
      {"Web: [Shop](https://shop.example/a?b=1&c=2) ende",
       "Web: <a href=\"https://shop.example/a?b=1&amp;c=2\">Shop</a> ende"},
      {"[A](http://a.example) und [B](https://b.example)",
       "<a href=\"http://a.example\">A</a> und <a href=\"https://b.example\">B</a>"},
      {"[Shop](HTTPS://shop.example)", "[Shop](HTTPS://shop.example)"},
      {"[Shop](shop.example)", "[Shop](shop.example)"},
      {"[Shop](https://shop example)", "[Shop](https://shop example)"},
      {"[](https://x.example)", "[](https://x.example)"},
      {"[Shop] (https://x.example)", "[Shop] (https://x.example)"},
      {"[a\"b](https://x.example/\"onmouseover=\")",
       "<a href=\"https://x.example/&#34;onmouseover=&#34;\">a&#34;b</a>"},
      {"[a[b](https://x.example)", "<a href=\"https://x.example\">a[b</a>"},
      {"[x] [Ü](https://ü.example/ä)", "[x] <a href=\"https://ü.example/ä\">Ü</a>"},
      {"[T](https://x.example/\xc2\xa0y)", "[T](https://x.example/\xc2\xa0y)"},
  };
  for (const auto& c : cases) {
    store(std::string(EMAIL_SIGNATURE_PLAIN_KEY), c.plain);
    EXPECT_EQ(get_email_signature_html(db), c.html) << c.plain;
  }
  // With no row left the HTML is built from the default signature, which is the bare greeting when
  // no names are stored.
  clear();
  EXPECT_EQ(get_email_signature_html(db), "Viele Grüße");
}

TEST_F(Signature, LinkPatternMatchesLikeTheRegularExpression) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> match;
  } cases[] = {
      {"[Text](https://a.example)", std::pair{"Text", "https://a.example"}},
      {"x [T](http://a.example/p(q)", std::pair{"T", "http://a.example/p(q"}},
      {"[T](ftp://a.example)", std::nullopt},
      {"[T](https://)", std::nullopt},
      {"[T](https://a b)", std::nullopt},
      {"[T](https://a.example", std::nullopt},
      {"[]](https://a.example)", std::nullopt},
      {"[T]x(https://a.example)", std::nullopt},
      {"[x][T](https://a.example)", std::pair{"T", "https://a.example"}},
  };
  for (const auto& c : cases) {
    const auto link = find_signature_link(c.line);
    // This has to be an ASSERT: the lines below dereference c.match whenever a link was found,
    // which is only valid if both sides agree that there is one.
    ASSERT_EQ(link.has_value(), c.match.has_value()) << c.line;
    if (link) {
      EXPECT_EQ(link->text, c.match->first) << c.line;
      EXPECT_EQ(link->url, c.match->second) << c.line;
    }
  }
}

// The source has three states. A returned string is used as it is, without escaping; an empty
// optional or no source at all leads back to the escaped plain text. The plain text is
// "<i>Plain</i>", so each result shows by its tags which way was taken.
TEST_F(Signature, HtmlModeUsesTheMailModulesSanitisedSignature) {
  store(std::string(EMAIL_SIGNATURE_PLAIN_KEY), "<i>Plain</i>");
  set_html_signature_source([](sql::Connection&) { return std::optional<std::string>("<p>Sauber</p>"); });
  EXPECT_EQ(get_email_signature_html(db), "<p>Sauber</p>");
  // The mail module reports the text mode: the plain signature is used.
  set_html_signature_source([](sql::Connection&) { return std::optional<std::string>(); });
  EXPECT_EQ(get_email_signature_html(db), "&lt;i&gt;Plain&lt;/i&gt;");
  // Without the mail module a stored HTML signature is never passed on.
  set_html_signature_source(nullptr);
  // Both rows ask for HTML, yet the getter must not read them itself: stored markup may only reach
  // a mail through the source.
  store("email_signature_mode", "html");
  store("email_signature_html", "<script>x</script>");
  EXPECT_EQ(get_email_signature_html(db), "&lt;i&gt;Plain&lt;/i&gt;");
}

class Legal : public TempFolder {};

// The mode must equal "separate" exactly; other case, a leading space or an empty text all give
// "combined". Free texts such as the return address come back untouched, spaces and line breaks
// included.
TEST_F(Legal, OddStoredValuesFallBackToTheDefaults) {
  struct Case {
    std::string key;
    const char* stored;
    // The accessors share one signature, so a function pointer lets one table drive them all. No
    // clear is needed between cases, since each stores its own key and replaces an earlier row.
    std::string (*read)(sql::Connection&);
    const char* expected;
  } cases[] = {
      {"legal_documents_mode", "Separate", get_legal_documents_mode, "combined"},
      {"legal_documents_mode", " separate", get_legal_documents_mode, "combined"},
      {"legal_documents_mode", "separate", get_legal_documents_mode, "separate"},
      {"legal_documents_mode", "", get_legal_documents_mode, "combined"},
      {"return_address", "  Hof 1\nBerlin ", get_return_address, "  Hof 1\nBerlin "},
      {"cancel_legal_reference", " § 648 BGB", get_cancel_legal_reference, " § 648 BGB"},
      {"legal_documents_version_label", "v2 ", get_legal_documents_version_label, "v2 "},
  };
  for (const auto& c : cases) {
    store(c.key, c.stored);
    EXPECT_EQ(c.read(db), c.expected) << c.key << "=" << c.stored;
  }
  // The source type is matched exactly as well, so "URL" counts as unknown and gives "upload". The
  // type belongs to one document: setting it for "agb" leaves "withdrawal" on its default.
  store("legal_agb_source_type", "URL");
  EXPECT_EQ(get_legal_doc_source_type(db, "agb"), "upload");
  store("legal_agb_source_type", "url");
  EXPECT_EQ(get_legal_doc_source_type(db, "agb"), "url");
  EXPECT_EQ(get_legal_doc_source_type(db, "withdrawal"), "upload");
  // A row that exists but holds NULL reads as an empty address, not as an error.
  store("legal_withdrawal_source_url", sql::Value());
  EXPECT_EQ(get_legal_doc_source_url(db, "withdrawal"), "");
  store("legal_withdrawal_source_url", " https://x.example/w.pdf");
  EXPECT_EQ(get_legal_doc_source_url(db, "withdrawal"), " https://x.example/w.pdf");
}

// All three addresses are stored throughout and only the mode changes. With no mode row the
// combined mode applies: the withdrawal link is blanked although it has a value, and the last
// member is false. In separate mode the link appears and that member turns true.
TEST_F(Legal, FooterLinksLeaveOutTheWithdrawalLinkInCombinedMode) {
  store("legal_terms_link_url", "https://x.example/agb");
  store("legal_withdrawal_link_url", "https://x.example/widerruf");
  store("legal_privacy_link_url", "https://x.example/datenschutz");
  EXPECT_EQ(get_legal_footer_links(db),
            (FooterLinks{"https://x.example/agb", "", "https://x.example/datenschutz", false}));
  store("legal_documents_mode", "separate");
  EXPECT_EQ(get_legal_footer_links(db), (FooterLinks{"https://x.example/agb", "https://x.example/widerruf",
                                                     "https://x.example/datenschutz", true}));
}

// The lookup gets just the folder and the key. A known key without a file gives nullopt, while an
// unknown key throws. Keys are compared as a whole and by case, so "../agb" is refused and never
// becomes part of a path.
TEST_F(Legal, DocumentPathIgnoresModeAndRefusesUnknownKeys) {
  EXPECT_EQ(get_legal_doc_path(dir, "agb"), std::nullopt);
  write("rechtstexte/agb.pdf");
  EXPECT_EQ(get_legal_doc_path(dir, "agb"), dir / "rechtstexte" / "agb.pdf");  // combined mode, slot not in use
  EXPECT_THROW(get_legal_doc_path(dir, "../agb"), std::out_of_range);
  EXPECT_THROW(get_legal_doc_path(dir, "AGB"), std::out_of_range);
}

// Individual orders and reminders attach nothing and report nothing missing. Combined mode needs
// the one joint file and does not make do with two single ones. In separate mode an offer needs
// only the withdrawal document, an invoice both. It is all or nothing: an invoice with only
// agb.pdf attaches no file and names "Widerrufsbelehrung" as missing.
TEST_F(Legal, AttachmentsFollowModePurposeAndOrderType) {
  struct Case {
    const char* mode;
    std::vector<const char*> files;
    const char* order_type;
    const char* purpose;
    std::vector<const char*> attached;
    std::optional<std::string> missing;
  } cases[] = {
      {"combined",
       {"agb.pdf", "widerrufsbelehrung.pdf", "agb-und-widerrufsbelehrung.pdf"},
       "individual",
       "invoice",
       {},
       std::nullopt},
      {"separate", {"agb.pdf", "widerrufsbelehrung.pdf"}, "individual", "offer", {}, std::nullopt},
      {"combined", {"agb-und-widerrufsbelehrung.pdf"}, "standard", "reminder", {}, std::nullopt},
      {"combined",
       {"agb-und-widerrufsbelehrung.pdf"},
       "standard",
       "offer",
       {"agb-und-widerrufsbelehrung.pdf"},
       std::nullopt},
      {"combined",
       {"agb-und-widerrufsbelehrung.pdf"},
       "digital",
       "invoice",
       {"agb-und-widerrufsbelehrung.pdf"},
       std::nullopt},
      {"combined",
       {"agb.pdf", "widerrufsbelehrung.pdf"},
       "standard",
       "invoice",
       {},
       "Kombinierte AGB- und Widerrufsbelehrung"},
      {"separate", {"widerrufsbelehrung.pdf"}, "digital", "offer", {"widerrufsbelehrung.pdf"}, std::nullopt},
      {"separate", {"widerrufsbelehrung.pdf"}, "digital", "invoice", {}, "AGB"},
      {"separate", {"agb.pdf"}, "standard", "offer", {}, "Widerrufsbelehrung"},
      {"separate", {"agb.pdf"}, "standard", "invoice", {}, "Widerrufsbelehrung"},
      {"separate",
       {"agb.pdf", "widerrufsbelehrung.pdf"},
       "standard",
       "invoice",
       {"agb.pdf", "widerrufsbelehrung.pdf"},
       std::nullopt},
      {"separate", {"agb-und-widerrufsbelehrung.pdf"}, "standard", "offer", {}, "Widerrufsbelehrung"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Files of the previous case would otherwise satisfy this one. The error_code overload reports
    // a failure through ec instead of throwing.
    fs::remove_all(dir / "rechtstexte", ec);
    for (const char* f : c.files) write(fs::path("rechtstexte") / f);
    store("legal_documents_mode", c.mode);
    LegalAttachments expected;
    for (const char* f : c.attached) expected.paths.push_back(dir / "rechtstexte" / f);
    // Paths and label are compared together, so a case also fails if files are attached next to a
    // missing label or come in another order.
    expected.missing_label = c.missing;
    EXPECT_EQ(resolve_legal_attachments(db, dir, c.order_type, c.purpose), expected)
        << c.mode << " " << c.order_type << " " << c.purpose;
  }
}

}  // namespace
