// What the legal tab of the settings page shows: the documents of the
// current mode and the stored files of the other, the file name of a linked
// address, size labels and the archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/settings/legal_tab.h"
#include "common/temp_dir.h"
#include "settings_post.h"
#include "web/context.h"

namespace {

using namespace settings_test;
namespace cs = app::settings;
namespace fs = std::filesystem;

// The name is the last path segment, taken after the query, the fragment and trailing slashes are
// cut off, and it counts only if it ends in .pdf in any letter case. Percent escapes are decoded
// but a plus stays a plus, so "a%2Bb.pdf" and "a+b.pdf" give the same name. A byte that isn't
// valid UTF-8, like %FF, becomes the replacement character U+FFFD. A missing address and a path
// without a host are both allowed.
TEST(LegalContexts, UrlFilenameIsThePdfNameAtTheEndOfThePath) {
  struct Case {
    std::optional<std::string> address;
    std::string name;
  } cases[] = {
      {"https://shop.de/docs/AGB%20Shop.PDF?v=3#top", "AGB Shop.PDF"},
      {"https://shop.de/agb/", ""},
      {"https://shop.de/agb.pdf///", "agb.pdf"},
      {"https://shop.de", ""},
      {"", ""},
      {std::nullopt, ""},
      {"https://shop.de/a%2Bb.pdf", "a+b.pdf"},
      {"https://shop.de/a+b.pdf", "a+b.pdf"},
      {"/lokal/Widerruf.pdf", "Widerruf.pdf"},
      {"https://shop.de/M%C3%A4rz.pdf", "März.pdf"},
      {"https://shop.de/kaputt%FF.pdf", "kaputt\xEF\xBF\xBD.pdf"},
      {"https://shop.de/agb.pdf.html", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cs::url_filename(c.address), c.name) << c.address.value_or("<none>");
}

// A KB is 1024 bytes, and exact halves go to the even neighbour: 1536 bytes are 1.5 and give 2,
// 2560 are 2.5 and give 2 as well, 3584 are 3.5 and give 4. There is no switch to a larger unit,
// so 1048576 bytes read "1024 KB".
TEST(LegalContexts, SizeLabelRoundsHalvesToEven) {
  const std::pair<std::uintmax_t, const char*> cases[] = {{0, "0 KB"},    {512, "0 KB"},  {1536, "2 KB"},
                                                          {2560, "2 KB"}, {3584, "4 KB"}, {1048576, "1024 KB"}};
  for (const auto& [bytes, label] : cases) EXPECT_EQ(cs::size_label(bytes), label) << bytes;
}

class LegalTab : public SettingsPost {
 protected:
  LegalTab() : SettingsPost("norvelka-legal-tab") {}
  // Builds the tab's context without rendering a page. The application context lives until the
  // function returns, and the database is opened anew on each call, so a test calls this again
  // after changing settings.
  jinja::Dict context() {
    web::AppContext app_context(*application);
    auto db = open_db();
    return cs::rechtstexte_context(db);
  }
  // Comparing the printed form checks a nested dictionary in one go, including the order of its
  // keys and the difference between None and an empty string. A key that isn't there gives
  // "<missing>" instead of a null access.
  static std::string repr(const jinja::Dict& dict, const char* key) {
    const jinja::Value* v = dict.find(std::string_view(key));
    return v ? v->repr() : "<missing>";
  }
  // Puts a file straight into the data directory, without an upload and without touching the
  // settings. The size must be at least 5, the length of the "%PDF-" header; a smaller one would
  // wrap around in the unsigned subtraction.
  void store_pdf(const std::string& name, std::size_t size) {
    fs::create_directories(data_dir / "rechtstexte");
    test_common::write_file(data_dir / "rechtstexte" / name, "%PDF-" + std::string(size - 5, 'x'));
  }
};

// Without a stored mode the combined one applies, and its slot is listed even though it has no
// file. The inactive list, by contrast, leaves out slots that have nothing stored.
TEST_F(LegalTab, NothingStoredShowsTheCombinedSlotEmpty) {
  const jinja::Dict ctx = context();
  EXPECT_EQ(repr(ctx, "legal_documents_mode"), "'combined'");
  EXPECT_EQ(repr(ctx, "legal_docs"),
            "{'combined': {'label': 'Kombinierte AGB- und Widerrufsbelehrung', 'source_type': 'upload', 'url': '', "
            "'upload_filename': None, 'url_filename': '', 'has_file': False, 'size_label': None, 'checked_at': '', "
            "'updated_at': '', 'last_error': ''}}");
  EXPECT_EQ(repr(ctx, "legal_inactive_docs"), "{}");
  EXPECT_EQ(repr(ctx, "legal_archive"), "[]");
}

TEST_F(LegalTab, TheOtherModesStoredFilesAreListedApart) {
  store_pdf("agb.pdf", 1536);
  set({{"legal_agb_upload_filename", "AGB 2025.pdf"},
       {"legal_combined_source_type", "url"},
       {"legal_combined_source_url", "https://shop.de/recht/AGB%2BWiderruf.pdf"},
       {"legal_combined_last_error", "Zeitüberschreitung"}});
  jinja::Dict ctx = context();
  // The exact comparison also proves that the withdrawal slot, which has no file, is not listed.
  // The size label comes from the file itself: 1536 bytes give "2 KB".
  EXPECT_EQ(repr(ctx, "legal_inactive_docs"),
            "{'agb': {'label': 'AGB', 'source_type': 'upload', 'url': '', 'upload_filename': 'AGB 2025.pdf', "
            "'url_filename': '', 'has_file': True, 'size_label': '2 KB', 'checked_at': '', 'updated_at': '', "
            "'last_error': ''}}");
  const std::string combined = repr(ctx, "legal_docs");
  EXPECT_NE(combined.find("'url_filename': 'AGB+Widerruf.pdf'"), std::string::npos) << combined;
  EXPECT_NE(combined.find("'last_error': 'Zeitüberschreitung'"), std::string::npos) << combined;

  // Now the combined document has a file too, so the change of mode moves it to the inactive list
  // and the two separate documents become the active ones.
  store_pdf("agb-und-widerrufsbelehrung.pdf", 3584);
  set({{"legal_documents_mode", "separate"}});
  ctx = context();
  EXPECT_EQ(repr(ctx, "legal_documents_mode"), "'separate'");
  const std::string docs = repr(ctx, "legal_docs");
  EXPECT_LT(docs.find("'agb'"), docs.find("'withdrawal'"));
  EXPECT_EQ(docs.find("'combined'"), std::string::npos);
  const std::string inactive = repr(ctx, "legal_inactive_docs");
  EXPECT_NE(inactive.find("'combined'"), std::string::npos);
  // The slot's source is still an address, yet the label shows the size of the stored file, 3584
  // bytes.
  EXPECT_NE(inactive.find("'size_label': '4 KB'"), std::string::npos);

  set({{"legal_documents_mode", "beides"}});
  // An unknown mode counts as combined.
  EXPECT_EQ(repr(context(), "legal_documents_mode"), "'combined'");
}

// A text of blanks only reads as not set, and a real one loses its surrounding white space. The
// default notice depends on the mode: combined has one link for both documents, separate has one
// for each.
TEST_F(LegalTab, DigitalTextsAreTrimmedAndFollowTheMode) {
  set({{"digital_consent_text", "  \n "}, {"digital_checkout_notice", "\n Mein Hinweis \n"}});
  jinja::Dict ctx = context();
  EXPECT_EQ(repr(ctx, "digital_consent_custom"), "''");
  EXPECT_EQ(repr(ctx, "digital_notice_custom"), "'Mein Hinweis'");
  const std::string combined = repr(ctx, "digital_notice_default");
  EXPECT_NE(
      combined.find("Es gelten die [AGB und die Widerrufsbelehrung einschließlich Muster-Widerrufsformular](agb)."),
      std::string::npos);
  // With one combined document there is no withdrawal page of its own to link to.
  EXPECT_EQ(repr(ctx, "legal_footer_links").find("'withdrawal_url': ''") != std::string::npos, true);
  set({{"legal_documents_mode", "separate"}});
  const std::string separate = repr(context(), "digital_notice_default");
  EXPECT_NE(separate.find("(agb) und die [Widerrufsbelehrung einschließlich Muster-Widerrufsformular](widerruf)."),
            std::string::npos);
  EXPECT_NE(separate.find(" Die digitalen Inhalte werden unmittelbar nach Zahlungseingang per E-Mail"),
            std::string::npos);
}

TEST_F(LegalTab, DigitalTextsPostRefusesOverlongTextsAndStoresNothing) {
  set({{"digital_consent_text", "alt"}});
  // Taken after the first text is stored, so the comparison below notices a change to it as well.
  const auto before = all_settings();
  const std::string long_text(1001, 'a');
  const std::string umlauts = std::string(999, 'a') + "ü";  // 1,000 characters, 1,001 bytes
  // The second form has a valid first text and an overlong second one. Its "ok" must not be stored
  // either, so both texts have to be checked before the first is written.
  for (const Form& form : {Form{{"digital_consent_text", long_text}},
                           Form{{"digital_consent_text", "ok"}, {"digital_checkout_notice", long_text + " "}}}) {
    web::Response answer;
    EXPECT_EQ(post("/einstellungen/digitale-inhalte", form, &answer),
              (Flashes{{"error", "Die Texte für digitale Inhalte dürfen höchstens 1.000 Zeichen lang sein."}}));
    EXPECT_EQ(answer.location(), "/einstellungen/?tab=rechtliches#section-digitale-inhalte");
    EXPECT_EQ(all_settings(), before);
  }
  // The notice of exactly 1,000 characters is accepted, which shows that the limit counts
  // characters and not bytes. The consent text is trimmed before it is stored.
  EXPECT_EQ(post("/einstellungen/digitale-inhalte",
                 {{"digital_consent_text", "  Ich stimme zu.  "}, {"digital_checkout_notice", umlauts}}),
            (Flashes{{"success", "Texte für digitale Inhalte wurden gespeichert."}}));
  EXPECT_EQ(setting("digital_consent_text"), "Ich stimme zu.");
  EXPECT_EQ(setting("digital_checkout_notice"), umlauts);
  // A post without the fields clears the texts.
  post("/einstellungen/digitale-inhalte", {});
  EXPECT_EQ(setting("digital_consent_text"), "");
  // The defaults as the page shows them (name filled in) follow the shop.
  set({{"company_name", "Druck"}});
  const std::string consent =
      "Ich stimme ausdrücklich zu, dass Druck vor Ablauf der Widerrufsfrist mit der Bereitstellung der digitalen "
      "Inhalte beginnt. Mir ist bekannt, dass ich mit Beginn der Bereitstellung mein Widerrufsrecht verliere.";
  const std::string notice =
      "Es gelten die [AGB und die Widerrufsbelehrung einschließlich Muster-Widerrufsformular](agb). Die digitalen "
      "Inhalte werden unmittelbar nach Zahlungseingang per E-Mail an die oben angegebene E-Mail-Adresse "
      "bereitgestellt.";
  // A text equal to the default is stored as empty. If it were stored as typed, the old shop name
  // would stay in it after a change of company_name.
  post("/einstellungen/digitale-inhalte", {{"digital_consent_text", consent}, {"digital_checkout_notice", notice}});
  EXPECT_EQ(setting("digital_consent_text"), "");
  EXPECT_EQ(setting("digital_checkout_notice"), "");
}

// Goes through the real page instead of the context: the stored file brings the address of its
// slot and its size, 2048 bytes as "2 KB", into the HTML.
TEST_F(LegalTab, SettingsPageShowsTheLegalSection) {
  store_pdf("agb-und-widerrufsbelehrung.pdf", 2048);
  const web::Response page = client->get("/einstellungen/?tab=rechtliches");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.data().find("/einstellungen/rechtstexte/combined/datei"), std::string::npos);
  EXPECT_NE(page.data().find("(2 KB)"), std::string::npos);
}

}  // namespace
