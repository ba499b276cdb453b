// Logo, company fields and the helpers of the settings page.

#include "app/db/settings.h"
#include "settings_test_util.h"

namespace {

using namespace app::settings;
using settings_test::SettingsDb;
using settings_test::TempFolder;

// Up to 12 characters give four dots, which do not show the length. From 13 on the first 8 and the
// last 4 remain around an ellipsis, 8 + 1 + 4 = 13 characters for a key of any length. Null and
// empty input both give no value.
TEST(SettingsUtilities, MaskSecretShowsAtMostThirteenCharacters) {
  const std::string key13 = "sk_live_ABCDE";
  const std::string key107 = "sk_live_" + std::string(95, 'x') + "WXYZ";
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] =
      {
          {std::nullopt, std::nullopt},       {"", std::nullopt},       {"abc", "••••"},
          {"123456789012", "••••"},           {key13, "sk_live_…BCDE"}, {key107, "sk_live_…WXYZ"},
          {"äöüßäöüßäöüß", "••••"},            // 12 characters, 24 bytes
          {"äöüßäöüßäöüßX", "äöüßäöüß…öüßX"},  // cut at characters, never inside one
      };
  for (const auto& c : cases) {
    // The view points into the case table, which outlives the call. Null stays apart from an empty
    // string.
    const auto in = c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
    EXPECT_EQ(mask_secret(in), c.out) << c.in.value_or("<none>");
  }
}

// Tab names are matched exactly, so "Firma", " system" and unknown names end on "firma". In
// addresses an empty section leaves out the fragment just as a missing one does, and the tab is
// form-encoded: "a b&c" becomes "a+b%26c".
TEST(SettingsUtilities, ActiveTabAndSettingsAddress) {
  struct Tab {
    std::optional<std::string> requested;
    const char* tab;
  } tabs[] = {{std::nullopt, "firma"}, {"", "firma"},        {"Firma", "firma"},
              {"drucker", "firma"},    {"system", "system"}, {"kalkulation", "kalkulation"},
              {" system", "firma"}};
  for (const auto& t : tabs) {
    const auto in = t.requested ? std::optional<std::string_view>(*t.requested) : std::nullopt;
    EXPECT_EQ(active_tab_for(in), t.tab) << t.requested.value_or("<none>");
  }
  struct Url {
    std::optional<std::string_view> tab, section;
    const char* url;
  } urls[] = {
      {"kalkulation", "preis", "/einstellungen/?tab=kalkulation#section-preis"},
      {"versand", std::nullopt, "/einstellungen/?tab=versand"},
      {"system", "", "/einstellungen/?tab=system"},
      {std::nullopt, std::nullopt, "/einstellungen/"},
      {"a b&c", std::nullopt, "/einstellungen/?tab=a+b%26c"},
  };
  for (const auto& u : urls) EXPECT_EQ(settings_url(u.tab, u.section), u.url);
}

class Logo : public TempFolder {};

// A stored upload name alone does not make a logo: without the file every member is empty. With
// the file, an empty upload name falls back to the name on disk.
TEST_F(Logo, LogoMapDescribesTheFileAndItsUploadName) {
  store(std::string(LOGO_UPLOAD_FILENAME_KEY), "Mein Logo.png");
  EXPECT_EQ(logo_context(db, dir), (LogoContext{false, std::nullopt, std::nullopt}));
  EXPECT_EQ(get_logo_path(dir), std::nullopt);

  write("logo.jpg", 3000000);
  store(std::string(LOGO_UPLOAD_FILENAME_KEY), "");
  EXPECT_EQ(get_logo_path(dir), dir / "logo.jpg");
  // 3000000 / 1024 is about 2929.7, rounded to 2930.
  EXPECT_EQ(logo_context(db, dir), (LogoContext{true, "logo.jpg", "2930 KB"}));
  store(std::string(LOGO_UPLOAD_FILENAME_KEY), "Mein Logo.jpg");
  EXPECT_EQ(logo_context(db, dir).logo_filename, "Mein Logo.jpg");

  // Halves go to the even number: 1536 bytes are 1.5 KB and show 2, 2560 are 2.5 and also show 2,
  // 512 are 0.5 and show 0.
  struct Size {
    std::size_t bytes;
    const char* label;
  } sizes[] = {{1536, "2 KB"}, {2560, "2 KB"}, {512, "0 KB"}, {0, "0 KB"}, {24 * 1024, "24 KB"}};
  for (const auto& s : sizes) {
    write("logo.jpg", s.bytes);
    EXPECT_EQ(logo_context(db, dir).logo_size_label, s.label) << s.bytes;
  }
  // Upper-case extensions are not logo files.
  std::filesystem::remove(dir / "logo.jpg");
  // The .jpg had to be removed first, or it would be found and this file would prove nothing.
  write("logo.PNG");
  EXPECT_EQ(get_logo_path(dir), std::nullopt);
}

class Company : public SettingsDb {};

// A field without a row is nullopt, while a stored empty string stays an empty string, and values
// are not trimmed. The size is asserted first because the loop indexes COMPANY_FIELDS by it.
TEST_F(Company, CompanyMapHasEveryFieldInOrder) {
  CompanySettings empty = company_settings(db);
  ASSERT_EQ(empty.size(), 8u);
  for (std::size_t i = 0; i < empty.size(); ++i) {
    EXPECT_EQ(empty[i].first, COMPANY_FIELDS[i].first);
    EXPECT_EQ(empty[i].second, std::nullopt);
  }
  store("company_city", "");
  store("company_name", " Druckwerk ");
  const CompanySettings stored = company_settings(db);
  EXPECT_EQ(stored[0].second, " Druckwerk ");
  EXPECT_EQ(stored[4].second, "");
}

// Without callbacks any stored key that is not empty sets the first flag, and the "sk_test_"
// prefix the second.
TEST_F(Company, StripeStateFromTheStoredKeyUntilTheProviderModuleAnswers) {
  EXPECT_EQ(stripe_context(db), (StripeContext{false, false}));
  store("stripe_secret_key", "sk_test_abc");
  EXPECT_EQ(stripe_context(db), (StripeContext{true, true}));
  store("stripe_secret_key", "sk_live_abc");
  EXPECT_EQ(stripe_context(db), (StripeContext{true, false}));
  store("stripe_secret_key", "");
  EXPECT_EQ(stripe_context(db), (StripeContext{false, false}));
  // The stored key is empty at this point, so two true flags can only come from the callbacks.
  set_stripe_state({[](sql::Connection&) { return true; }, [](sql::Connection&) { return true; }});
  EXPECT_EQ(stripe_context(db), (StripeContext{true, true}));
  // The callbacks are not part of the database and would otherwise reach later tests. A failed
  // EXPECT does not end the test, so this line still runs.
  set_stripe_state({});
}

}  // namespace
