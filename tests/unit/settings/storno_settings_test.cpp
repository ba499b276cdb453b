// The cancellation section: the fee rule as read from the settings, the
// custom rules, the section's values and the post that saves them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/storno_form.h"
#include "app/storno.h"
#include "settings_post.h"
#include "web/context.h"

namespace {

using namespace settings_test;
namespace storno = app::storno;

// The tests run against the whole application and its database, so a value saved by a post can be
// read back through the same functions the application uses.
class StornoSettings : public SettingsPost {
 protected:
  StornoSettings() : SettingsPost("norvelka-storno-settings") {}
  // Each call opens its own connection and so sees only what has been committed before it.
  storno::Rule rule() {
    auto db = open_db();
    return storno::get_rule(db);
  }
  // The application context has to live while storno_context runs, so it is created first and held
  // until the return. The value comes back as its repr, with quotes around strings; that is why
  // the tests below search for texts starting with an apostrophe.
  std::string context_value(const char* key) {
    web::AppContext app_context(*application);
    auto db = open_db();
    const jinja::Dict ctx = app::settings::storno_context(db, nullptr);
    const jinja::Value* v = ctx.find(std::string_view(key));
    return v ? v->repr() : "<missing>";
  }
};

// Each setting falls back or is clamped on its own. "Flat" is no known model and "12,50" with a
// comma is no stored number, so defaults apply; "-3" is a number and becomes 0, not the default
// 10. Tier percentages are clamped to 0 to 100: -5 gives 0 and 150 gives 100. One entry that is
// not an object, the 7, discards the whole tier list, yet broken tiers do not stop the custom
// rules from being read.
TEST_F(StornoSettings, RuleFallsBackOnUnusableSettings) {
  EXPECT_EQ(rule(), storno::Rule{});
  struct Case {
    Form stored;
    storno::Rule expected;
  } cases[] = {
      {{{"cancel_model", "Flat"}, {"cancel_flat_from", "3"}, {"cancel_flat_amount", "12,50"}}, storno::Rule{}},
      {{{"cancel_model", "flat"},
        {"cancel_flat_from", "2"},
        {"cancel_flat_amount", "-3"},
        {"cancel_costs_extra", " 2.5 "}},
       {"flat", {0, 50, 100}, 0.0, 2, 2.5, {}}},
      {{{"cancel_fee_tiers", R"([{"prozent": "12.5"}, {"prozent": -5}, {"stufe": 3, "prozent": 150}])"}},
       {"tiers", {12.5, 0, 100}, 10.0, 1, 0.0, {}}},
      {{{"cancel_fee_tiers", R"([{"prozent": 20}, 7])"}}, storno::Rule{}},
      {{{"cancel_fee_tiers", "kaputt"}, {"cancel_custom_rules", R"([{"stufe": 2, "pct": 10}])"}},
       {"tiers", {0, 50, 100}, 10.0, 1, 0.0, {{2, 10.0, 0.0}}}},
  };
  for (const Case& c : cases) {
    auto db = open_db();
    // Removes the rows of the previous case, so that a setting missing from this one really has no
    // value.
    db.execute("DELETE FROM settings WHERE key LIKE 'cancel_%'");
    for (const auto& [k, v] : c.stored) app::db::set_setting(db, k, v);
    // rule() opens a second connection, which would not see these rows before the commit.
    db.commit();
    EXPECT_EQ(rule(), c.expected) << c.stored.front().second;
  }
}

// Stage 2 keeps its first rule, with 150 clamped to 100 and -1 to 0; the later one with 10 percent
// is dropped. Stage 4 and the bare text are skipped. The number 1.9 is cut to stage 1, 3.456 is
// rounded to 3.46, and the result is sorted by stage although stage 1 came last.
TEST(StornoRules, CustomRulesKeepTheFirstRuleOfEachStage) {
  const auto data = nlohmann::json::parse(
      R"([{"stufe": "2", "pct": 150, "amount": -1}, {"stufe": 2, "pct": 10}, {"stufe": 4}, "text",
          {"stufe": 1.9, "pct": "12.5", "amount": "3.456"}])");
  EXPECT_EQ(storno::normalize_custom_rules(data), (std::vector<storno::CustomRule>{{1, 12.5, 3.46}, {2, 100.0, 0.0}}));
  for (const char* other : {R"({"stufe": 1})", "3", "null", R"([{"stufe": "1.5"}, {"stufe": " 3 ", "amount": 0.125}])"})
    EXPECT_LE(storno::normalize_custom_rules(nlohmann::json::parse(other)).size(), 1u) << other;
  // 0.125 is exact in binary, so this is a true tie: it goes to the even digit and gives 0.12, not
  // 0.13.
  EXPECT_EQ(storno::normalize_custom_rules(nlohmann::json::parse(R"([{"stufe": " 3 ", "amount": 0.125}])")),
            (std::vector<storno::CustomRule>{{3, 0.0, 0.12}}));
}

// A post that is accepted as it stands, so a refusal in a test comes from the one field it
// changed. It leaves out cancel_goodwill_requires_reason, as a browser does with an unticked box.
const Form VALID = {{"cancel_model", "custom"},
                    {"cancel_fee_tier_1", "0"},
                    {"cancel_fee_tier_2", "33,5"},
                    {"cancel_fee_tier_3", "100"},
                    {"cancel_flat_amount", "12,50"},
                    {"cancel_costs_extra", "0"},
                    {"cancel_flat_from", "2"},
                    {"cancel_custom_rules", R"([{"stufe": 2, "pct": 20, "amount": 5}])"},
                    {"cancel_mail_text", "Hallo {Kunde}, storniert."},
                    {"cancel_goodwill_allowed", "1"},
                    {"cancel_legal_reference", "  § 6 AGB  "},
                    {"return_address", " Hauptstr. 1 "}};

// Works on a copy, so VALID stays as it is. It only replaces fields that are present; a key the
// form lacks adds nothing.
Form with(Form form, const std::string& key, const std::string& value) {
  for (auto& field : form)
    if (field.first == key) field.second = value;
  return form;
}

// Input with a decimal comma is stored with a point, "33,5" as 33.5 and "12,50" as 12.5, because
// the reader does not accept a comma. Texts are trimmed and the box missing from the form is saved
// as "0". Reading the rule back at the end shows that the stored forms and the reader agree.
TEST_F(StornoSettings, PostStoresTheRuleAsItWillBeRead) {
  web::Response answer;
  EXPECT_EQ(post("/einstellungen/storno", VALID, &answer),
            (Flashes{{"success", "Storno-Einstellungen wurden gespeichert."}}));
  EXPECT_EQ(answer.location(), "/einstellungen/?tab=rechtliches#section-storno");
  EXPECT_EQ(setting("cancel_fee_tiers"),
            R"([{"stufe": 1, "prozent": 0.0}, {"stufe": 2, "prozent": 33.5}, {"stufe": 3, "prozent": 100.0}])");
  EXPECT_EQ(setting("cancel_custom_rules"), R"([{"stufe": 2, "pct": 20.0, "amount": 5.0}])");
  EXPECT_EQ(setting("cancel_flat_amount"), "12.5");
  EXPECT_EQ(setting("cancel_goodwill_allowed"), "1");
  EXPECT_EQ(setting("cancel_goodwill_requires_reason"), "0");
  EXPECT_EQ(setting("cancel_legal_reference"), "§ 6 AGB");
  EXPECT_EQ(setting("return_address"), "Hauptstr. 1");
  EXPECT_EQ(rule(), (storno::Rule{"custom", {0, 33.5, 100}, 12.5, 2, 0.0, {{2, 20.0, 5.0}}}));

  // A text equal to either default is stored as empty, so the mail keeps following the address
  // form instead of freezing one wording.
  for (std::string_view text : {storno::DEFAULT_MAIL_TEXT_DU, storno::DEFAULT_MAIL_TEXT_SIE}) {
    post("/einstellungen/storno", with(VALID, "cancel_mail_text", std::string(text)));
    EXPECT_EQ(setting("cancel_mail_text"), "");
  }
}

// The post is stricter than the reader: a repeated stage, which normalize_custom_rules would drop,
// is refused here, and so are percentages it would clamp. An empty tier is not taken as 0. Three
// decimals and amounts above the limit have messages of their own.
TEST_F(StornoSettings, RefusedPostStoresNothingAndShowsTheTypedValuesOnce) {
  // Stores real values first, so that the comparison below would notice a field being overwritten
  // or removed.
  post("/einstellungen/storno", VALID);
  const auto before = all_settings();
  struct Case {
    std::string field, value, message;
  } cases[] = {
      {"cancel_model", "Tiers", "Bitte ein Modell für die Stornogebühr auswählen."},
      {"cancel_fee_tier_2", "100,5", "Bitte für „Fertigung begonnen“ einen Prozentsatz von 0 bis 100 angeben."},
      {"cancel_fee_tier_1", "-1", "Bitte für „Vor Fertigung“ einen Prozentsatz von 0 bis 100 angeben."},
      {"cancel_fee_tier_3", "", "Bitte für „Fertigung abgeschlossen“ einen Prozentsatz von 0 bis 100 angeben."},
      {"cancel_flat_amount", "-0,01", "Bitte eine gültige Bearbeitungspauschale angeben (0 € oder mehr)."},
      {"cancel_flat_amount", "12,345", "Bitte höchstens zwei Nachkommastellen angeben."},
      {"cancel_costs_extra", "1e300", "Bitte einen Betrag bis höchstens 10.000.000,00 € angeben."},
      {"cancel_costs_extra", "viel", "Bitte einen gültigen Zuschlag zu den Druckkosten angeben (0 € oder mehr)."},
      {"cancel_flat_from", "3", "Bitte angeben, ab welcher Stufe die Pauschale gilt."},
      {"cancel_custom_rules", R"([{"stufe": 1}, {"stufe": 1, "pct": 5}])",
       "Die eigenen Regeln sind nicht gültig: jede Stufe (1 bis 3) nur einmal, Prozent von 0 bis 100, Betrag 0 € oder "
       "mehr."},
      {"cancel_custom_rules", "{kein json",
       "Die eigenen Regeln sind nicht gültig: jede Stufe (1 bis 3) nur einmal, Prozent von 0 bis 100, Betrag 0 € oder "
       "mehr."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    Form form = with(VALID, c.field, c.value);
    // This field is valid and differs from the stored address, so finding it on the page proves
    // that the typed values were shown and not the saved ones.
    form = with(form, "return_address", "Getippt 7");
    EXPECT_EQ(post("/einstellungen/storno", form), (Flashes{{"error", c.message}}));
    EXPECT_EQ(all_settings(), before);
    // The order of the two requests matters: the first page uses up the kept input, and the second
    // has to be back to the stored values.
    EXPECT_NE(client->get("/einstellungen/?tab=rechtliches").data().find("Getippt 7"), std::string::npos);
    EXPECT_EQ(client->get("/einstellungen/?tab=rechtliches").data().find("Getippt 7"), std::string::npos);
  }
}

// A text of spaces and line breaks counts as empty, so the default for the address form appears.
// Comparing rfind(text, 0) with 0 tests for a prefix, since the search can only match at the
// start.
TEST_F(StornoSettings, MailTextFollowsTheAddressForm) {
  set({{"cancel_mail_text", "  \n "}});
  EXPECT_EQ(context_value("cancel_mail_text").rfind("'Hallo {Kunde},", 0), 0u);
  set({{"mail_address_form", "sie"}});
  EXPECT_EQ(context_value("cancel_mail_default").rfind("'Guten Tag {Kunde},", 0), 0u);
  EXPECT_EQ(context_value("cancel_mail_text"), context_value("cancel_mail_default"));
  EXPECT_EQ(context_value("storno_models").rfind("{'tiers': 'Gestaffelt nach Bearbeitungsstand', 'free':", 0), 0u);
}

}  // namespace
