// The cancellation rule and its texts: the rule read back from unusable
// settings, the fee of each model and stage with rounding and cap, and the
// notices and mail sentences in du/Sie and ich/wir.
#include <gtest/gtest.h>

#include <cmath>

#include "app/storno.h"
#include "unit/invoices/fixture.h"

namespace invoices_test {
namespace {

namespace st = app::storno;

// Follows a cancellation from the stored settings to the words the customer reads. Settings are
// turned into a Rule; the rule with a stage from 1 to 3, the goods value and the print costs gives
// a fee; fee and refund then select the sentences of notices and mails. Tests that read settings
// or order items use this fixture and its database, while the others call the functions on plain
// values. Most are tables of cases whose name is traced on failure, with expected amounts and
// texts compared exactly.
class StornoRule : public DbTest {
 protected:
  // Commits at once, so the value is stored before the rule or the mail text is read. A key that
  // is already there is overwritten.
  void set(const std::string& key, const std::string& value) {
    db->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", {key, value});
    db->commit();
  }
  void clear() {
    // Removes the rows instead of emptying them: a missing setting and an empty one are separate
    // cases here, and both have to end at the default.
    db->execute("DELETE FROM settings WHERE key LIKE 'cancel_%'");
    db->commit();
  }
};

TEST_F(StornoRule, UnusableSettingsFallBack) {
  clear();
  const st::Rule fresh = st::get_rule(*db);
  // With no setting stored, the rule read back equals a default-constructed one, so the defaults
  // have to agree in both places.
  EXPECT_EQ(fresh, st::Rule{});
  EXPECT_EQ(fresh.model, "tiers");
  EXPECT_EQ(fresh.flat_amount, 10.0);
  // The default tiers are 0, 50 and 100 %, so goods of 200 give 0, 100 and 200. Stages count from
  // 1, hence the index stage - 1.
  for (const int stage : {1, 2, 3})
    EXPECT_EQ(st::fee(fresh, stage, 200.0, 0.0), std::vector<double>({0.0, 100.0, 200.0})[stage - 1]);

  struct Case {
    const char* name;
    const char* key;
    const char* value;
    std::function<void(const st::Rule&)> check;
  };
  // Each case stores one setting and checks the field it feeds. Two outcomes need telling apart: a
  // number out of range is pulled to the nearest limit (flat -3 becomes 0), while text that is no
  // finite number gives the default (12,50 with a comma, inf and 1e999 all become 10). Model names
  // must match exactly, including case and blanks.
  const std::vector<Case> cases = {
      {"model with capital", "cancel_model", "Flat", [](const st::Rule& r) { EXPECT_EQ(r.model, "tiers"); }},
      {"model with blank", "cancel_model", " flat", [](const st::Rule& r) { EXPECT_EQ(r.model, "tiers"); }},
      {"model empty", "cancel_model", "", [](const st::Rule& r) { EXPECT_EQ(r.model, "tiers"); }},
      {"model custom", "cancel_model", "custom", [](const st::Rule& r) { EXPECT_EQ(r.model, "custom"); }},
      {"tiers number, text above 100, comma text", "cancel_fee_tiers",
       R"([{"prozent": 10}, {"prozent": "150"}, {"prozent": "40,5"}])",
       [](const st::Rule& r) {
         // 10 is kept, the text 150 is capped at 100, and 40,5 is unreadable because of its comma,
         // so the third tier takes its own default, which is also 100.
         EXPECT_EQ(r.tiers, (std::array<double, 3>{10.0, 100.0, 100.0}));
       }},
      {"tiers of two", "cancel_fee_tiers", R"([{"prozent": 10}, {"prozent": 20}])",
       [](const st::Rule& r) { EXPECT_EQ(r.tiers, st::DEFAULT_TIER_PERCENTS); }},
      {"tiers as object", "cancel_fee_tiers", R"({"prozent": 10})",
       [](const st::Rule& r) { EXPECT_EQ(r.tiers, st::DEFAULT_TIER_PERCENTS); }},
      {"tiers broken", "cancel_fee_tiers", "[{",
       [](const st::Rule& r) { EXPECT_EQ(r.tiers, st::DEFAULT_TIER_PERCENTS); }},
      {"tiers with a non-object second", "cancel_fee_tiers", R"([{"prozent": 5}, 7, {"prozent": -3}])",
       [](const st::Rule& r) {
         // One bad entry does not discard the list: the 7 is no object and gives the second tier
         // its default of 50, while -3 is raised to 0. Only a list of the wrong length or shape
         // falls back as a whole.
         EXPECT_EQ(r.tiers, (std::array<double, 3>{5.0, 50.0, 0.0}));
       }},
      {"flat with comma", "cancel_flat_amount", "12,50", [](const st::Rule& r) { EXPECT_EQ(r.flat_amount, 10.0); }},
      {"flat empty", "cancel_flat_amount", "", [](const st::Rule& r) { EXPECT_EQ(r.flat_amount, 10.0); }},
      {"flat negative", "cancel_flat_amount", "-3", [](const st::Rule& r) { EXPECT_EQ(r.flat_amount, 0.0); }},
      {"flat 7.5", "cancel_flat_amount", "7.5", [](const st::Rule& r) { EXPECT_EQ(r.flat_amount, 7.5); }},
      // An infinite amount would print as "inf €" and become a fee.
      {"flat infinite", "cancel_flat_amount", "inf", [](const st::Rule& r) { EXPECT_EQ(r.flat_amount, 10.0); }},
      {"flat overflowing", "cancel_flat_amount", "1e999", [](const st::Rule& r) { EXPECT_EQ(r.flat_amount, 10.0); }},
      {"extra nan", "cancel_costs_extra", "nan", [](const st::Rule& r) { EXPECT_EQ(r.costs_extra, 0.0); }},
      {"flat from 3", "cancel_flat_from", "3", [](const st::Rule& r) { EXPECT_EQ(r.flat_from, 1); }},
      {"flat from 2", "cancel_flat_from", "2", [](const st::Rule& r) { EXPECT_EQ(r.flat_from, 2); }},
      {"custom infinite amount", "cancel_custom_rules", R"([{"stufe": 1, "pct": 5, "amount": "-inf"}])",
       [](const st::Rule& r) {
         // The infinite amount becomes 0, yet the entry survives with its 5 %.
         EXPECT_EQ(r.custom, (std::vector<st::CustomRule>{{1, 5.0, 0.0}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the settings of earlier cases would stay in force and could hide or cause a
    // wrong result.
    clear();
    set(c.key, c.value);
    c.check(st::get_rule(*db));
  }
}

TEST(Storno, NormalizeCustomRulesDropsWhatItCannotKeep) {
  const nlohmann::json data = nlohmann::json::parse(R"([
      {"stufe": "2", "pct": 150, "amount": -1},
      {"stufe": 2, "pct": 10},
      {"stufe": 4},
      "text",
      {"stufe": 1.9, "pct": "12.5", "amount": "3.456"}])");
  // The result is ordered by stage and holds one rule per stage. Stage 1.9 is cut to 1 and 3.456
  // rounded to 3.46; the first entry for stage 2 is kept with 150 limited to 100 and -1 raised to
  // 0. The second entry for stage 2, stage 4 and the bare text are gone.
  EXPECT_EQ(st::normalize_custom_rules(data), (std::vector<st::CustomRule>{{1, 12.5, 3.46}, {2, 100.0, 0.0}}));
  // Valid JSON that is not an array gives an empty list, even an object that would be a usable
  // entry inside one.
  for (const char* not_array : {R"({"stufe": 1})", "3", "null"})
    EXPECT_TRUE(st::normalize_custom_rules(nlohmann::json::parse(not_array)).empty()) << not_array;
}

TEST_F(StornoRule, PrintCostsCountEachPartOnce) {
  const auto customer = add_customer("Anna");
  const auto order = add_order(customer);
  // An order without items costs 0, not NULL or an error.
  EXPECT_EQ(st::order_print_costs(*db, order), 0.0);
  db->execute(
      "INSERT INTO order_items (order_id, description, quantity, material_cost, electricity_cost, machine_cost, "
      "labor_cost) VALUES (?, 'Vase', 3, 1.25, 0.5, NULL, 9), (?, 'Schale', 1, 2, NULL, 1, 0)",
      {order, order});
  db->commit();
  // 1.25 + 0.5 for the vase and 2 + 1 for the bowl make 4.75. A NULL cost counts as 0 without
  // losing the rest of its row, the quantity of 3 does not multiply anything, and the labour cost
  // of 9 is left out.
  EXPECT_EQ(st::order_print_costs(*db, order), 4.75);
}

TEST(Storno, FeesByModelAndStage) {
  // Starts from the default rule and changes only the model, so flat keeps its amount of 10 and
  // tiers its 0, 50 and 100 %.
  auto rule = [](std::string model) {
    st::Rule r;
    r.model = std::move(model);
    return r;
  };
  st::Rule flat = rule("flat");
  flat.flat_from = 2;
  st::Rule costs = rule("costs");
  costs.costs_extra = 5.0;
  st::Rule custom_13 = rule("custom");
  // Leaves stage 2 without a rule of its own; the nearest earlier one, for stage 1, then applies.
  custom_13.custom = {{1, 10.0, 0.0}, {3, 50.0, 2.0}};
  st::Rule custom_2 = rule("custom");
  // The mirror case: nothing is defined before stage 2, so stage 1 is free, and stage 3 inherits
  // the 15.
  custom_2.custom = {{2, 0.0, 15.0}};
  struct Case {
    const char* name;
    st::Rule rule;
    int stage;
    double goods;
    double costs;
    // raw is what the rule asks for, fee the same amount limited to the goods value. They differ
    // where the goods are worth less: a flat 10 on goods of 4 gives 4, and 17.5 on goods of 0
    // gives 0.
    double raw;
    double fee;
    // Empty means the rule has no percentage to name, which is not the same as 0: the first tier
    // does have one, 0 %. A custom rule with only an amount counts as having none.
    std::optional<double> percent;
  };
  // Custom fees add both parts: stage 3 of custom_13 on goods of 80 is 50 % plus 2, so 42. In the
  // first case 50 % of 0.25 is 0.125, exactly between two cents, and goes to the even one, 0.12.
  const std::vector<Case> cases = {
      {"tiers 50 % of 0.25 (half to even)", rule("tiers"), 2, 0.25, 0, 0.12, 0.12, 50.0},
      {"tiers 50 % of 33.33", rule("tiers"), 2, 33.33, 0, 16.66, 16.66, 50.0},
      {"tiers 0 % has a percentage", rule("tiers"), 1, 100, 0, 0, 0, 0.0},
      {"free", rule("free"), 3, 100, 40, 0, 0, std::nullopt},
      {"flat before its stage", flat, 1, 100, 0, 0, 0, std::nullopt},
      {"flat capped at goods", flat, 2, 4, 0, 10, 4, std::nullopt},
      {"costs nothing at stage 1", costs, 1, 100, 40, 0, 0, std::nullopt},
      {"costs plus extra", costs, 3, 100, 12.5, 17.5, 17.5, std::nullopt},
      {"goods 0 gives 0", costs, 3, 0, 12.5, 17.5, 0, std::nullopt},
      {"custom stage 2 by the stage-1 rule", custom_13, 2, 80, 0, 8, 8, 10.0},
      {"custom stage 3", custom_13, 3, 80, 0, 42, 42, 50.0},
      {"custom before its first rule", custom_2, 1, 80, 0, 0, 0, std::nullopt},
      {"custom amount only has no percentage", custom_2, 3, 80, 0, 15, 15, std::nullopt},
      {"unknown model", rule("xyz"), 3, 80, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared without tolerance, so the functions themselves have to deliver amounts rounded to
    // the cent.
    EXPECT_EQ(st::raw_fee(c.rule, c.stage, c.goods, c.costs), c.raw);
    EXPECT_EQ(st::fee(c.rule, c.stage, c.goods, c.costs), c.fee);
    EXPECT_EQ(st::stage_percent(c.rule, c.stage), c.percent);
  }
  // The second argument is taken off the first: 100 less 4.9 leaves 95.1. A missing total counts
  // as 0, and a larger deduction stops at 0 instead of going negative.
  EXPECT_EQ(st::goods_value(std::nullopt, 5.0), 0.0);
  EXPECT_EQ(st::goods_value(100.0, 4.9), 95.1);
  EXPECT_EQ(st::goods_value(3.0, 5.0), 0.0);
}

TEST(Storno, RuleTextsAndNotices) {
  st::Rule tiers;
  // The third tier tests the printing of a long fraction, which comes out as 33,3333; whole
  // percentages print without decimals.
  tiers.tiers = {0.0, 50.0, 33.333333};
  st::Rule tiers_half = tiers;
  tiers_half.tiers[1] = 12.5;
  st::Rule flat;
  flat.model = "flat";
  flat.flat_from = 2;
  st::Rule costs;
  costs.model = "costs";
  costs.costs_extra = 5.0;
  st::Rule custom;
  custom.model = "custom";
  custom.custom = {{2, 25.0, 5.0}};
  st::Rule custom_amount = custom;
  // With 0 % the text has to drop the percentage part and name the amount alone.
  custom_amount.custom = {{2, 0.0, 5.0}};
  st::Rule free;
  free.model = "free";
  struct Case {
    st::Rule rule;
    int stage;
    double costs;
    const char* text;
  };
  // A custom rule is described by the stage it starts at, not the one asked for: the rule for
  // stage 2 still reads "ab Fertigungsbeginn" at stage 3. Where no fee arises, the text names the
  // stage asked for.
  const std::vector<Case> cases = {
      {tiers, 2, 0, "Stornoentgelt nach Fertigungsbeginn: 50 % des Warenwerts"},
      {tiers, 1, 0, "Stornierung vor Fertigungsbeginn ohne Stornoentgelt"},
      {tiers_half, 2, 0, "Stornoentgelt nach Fertigungsbeginn: 12,5 % des Warenwerts"},
      {tiers, 3, 0, "Stornoentgelt nach Fertigstellung: 33,3333 % des Warenwerts"},
      {flat, 1, 0, "Stornierung vor Fertigungsbeginn ohne Stornoentgelt"},
      {flat, 2, 0, "Bearbeitungspauschale: 10,00 €"},
      {costs, 3, 12.5, "Druckkosten laut Kalkulation: 12,50 € zzgl. Pauschale 5,00 €"},
      {costs, 1, 12.5, "Stornierung vor Fertigungsbeginn ohne Stornoentgelt"},
      {custom, 3, 0, "Stornoentgelt ab Fertigungsbeginn: 25 % des Warenwerts + 5,00 €"},
      {custom_amount, 3, 0, "Stornoentgelt ab Fertigungsbeginn: 5,00 €"},
      {custom, 1, 0, "Stornierung vor Fertigungsbeginn ohne Stornoentgelt"},
      {free, 3, 0, "Stornierung nach Fertigstellung ohne Stornoentgelt"},
  };
  for (const Case& c : cases) EXPECT_EQ(st::rule_text(c.rule, c.stage, c.costs), c.text);

  st::Rule forty;
  forty.model = "flat";
  forty.flat_amount = 40.0;
  // After rule and stage come the print costs, the goods value, the fee by the rule and the amount
  // really kept. Keeping 20 of 40 reads as a goodwill reduction, placed after the legal reference.
  EXPECT_EQ(st::credit_note_notice(forty, 2, 0, 100, 40, 20, "§ 7 AGB"),
            "Bearbeitungspauschale: 40,00 € (§ 7 AGB) – aus Kulanz reduziert auf 20,00 €");
  // Goods of 30 are below the flat 40, so the notice also states the cap, and the reduction is
  // measured from the capped 30.
  EXPECT_EQ(st::credit_note_notice(forty, 2, 0, 30, 30, 20, "R"),
            "Bearbeitungspauschale: 40,00 € (R), höchstens der Warenwert: 30,00 € – aus Kulanz reduziert auf 20,00 €");
  // More than the rule's fee cannot be called goodwill, so the wording changes.
  EXPECT_EQ(st::credit_note_notice(forty, 2, 0, 100, 40, 50, ""),
            "Bearbeitungspauschale: 40,00 € – abweichend festgesetzt auf 50,00 €");
  // 40.004 differs from 40 by less than half a cent and counts as the same amount; no deviation is
  // mentioned.
  EXPECT_EQ(st::credit_note_notice(forty, 2, 0, 100, 40, 40.004, ""), "Bearbeitungspauschale: 40,00 €");

  EXPECT_EQ(st::legacy_notice(2, 30.0, ""), "Stornoentgelt nach Fertigungsbeginn: 30 % des Warenwerts");
  // Works from a bare stage and percentage instead of a Rule, and states 0 % as a fee where
  // rule_text speaks of none.
  EXPECT_EQ(st::legacy_notice(1, 0.0, "§ 7 AGB"), "Stornoentgelt vor Fertigungsbeginn: 0 % des Warenwerts (§ 7 AGB)");
  // No notice comes back for a stage outside 1 to 3, or when the stage or the percentage is
  // missing.
  EXPECT_EQ(st::legacy_notice(4, 30.0, ""), std::nullopt);
  EXPECT_EQ(st::legacy_notice(2, std::nullopt, ""), std::nullopt);
  EXPECT_EQ(st::legacy_notice(std::nullopt, 30.0, ""), std::nullopt);
}

TEST(Storno, MailSentences) {
  const st::Words du = st::mail_words();
  // The first flag switches the address from du to Sie, the second the sender from ich to wir.
  const st::Words sie_wir = st::mail_words(true, true);
  const st::Words sie = st::mail_words(true, false);
  struct Case {
    const char* name;
    int stage;
    // retained is what the shop keeps, rule_fee what the rule would allow. Their comparison picks
    // the wording: 0 of 40 is waived, 20 of 40 reduced, 40 of 40 plainly charged.
    double retained, refund, rule_fee, goods, shipping;
    const st::Words* w;
    bool attachment;
    const char* text;
  };
  // The shipping sentence needs the whole goods value kept and a refund equal to the shipping:
  // 4.90 qualifies, 10 does not. With nothing refunded the sentence about the correction invoice
  // is left out, and a refund of 0.005 still counts as nothing there although it prints as 0,01 €.
  const std::vector<Case> cases = {
      {"fee waived", 2, 0, 100, 40, 100, 0, &du, true,
       "Nach unseren AGB wäre damit grundsätzlich ein Stornoentgelt von 40,00 € fällig – aus Kulanz verzichte ich "
       "darauf und erstatte dir den vollen Betrag von 100,00 € über das ursprünglich verwendete Zahlungsmittel. Die "
       "Korrekturrechnung findest du im Anhang."},
      {"fee reduced", 2, 20, 80, 40, 100, 0, &du, true,
       "Nach unseren AGB wäre das Stornoentgelt damit grundsätzlich 40,00 € – aus Kulanz berechne ich dir nur 20,00 € "
       "und erstatte dir 80,00 € über das ursprünglich verwendete Zahlungsmittel. Die Korrekturrechnung findest du im "
       "Anhang."},
      {"no fee, Sie and wir", 1, 0, 100, 0, 100, 0, &sie_wir, true,
       "Es entsteht kein Stornoentgelt. Den Betrag von 100,00 € erstatten wir Ihnen über das Zahlungsmittel, das Sie "
       "für die Bestellung verwendet haben. Die Korrekturrechnung finden Sie im Anhang."},
      {"nothing back at stage 3", 3, 40, 0, 40, 40, 0, &du, true,
       "Nach unseren AGB beträgt das Stornoentgelt daher 40,00 €. Eine Erstattung erfolgt in diesem Fall nicht."},
      {"the rest back", 2, 40, 60, 40, 100, 0, &du, true,
       "Nach unseren AGB beträgt das Stornoentgelt 40,00 €. Den verbleibenden Betrag von 60,00 € erstatte ich dir über "
       "das ursprünglich verwendete Zahlungsmittel. Die Korrekturrechnung findest du im Anhang."},
      {"only the shipping back", 3, 100, 4.9, 100, 100, 4.9, &du, true,
       "Nach unseren AGB beträgt das Stornoentgelt daher 100,00 €. Die Versandkosten von 4,90 € erstatte ich dir über "
       "das ursprünglich verwendete Zahlungsmittel. Die Korrekturrechnung findest du im Anhang."},
      {"whole goods kept, more back", 3, 100, 10, 100, 100, 4.9, &du, true,
       "Nach unseren AGB beträgt das Stornoentgelt daher 100,00 €. Den verbleibenden Betrag von 10,00 € erstatte ich "
       "dir über das ursprünglich verwendete Zahlungsmittel. Die Korrekturrechnung findest du im Anhang."},
      {"no attachment, du", 1, 0, 50, 0, 50, 0, &du, false,
       "Es entsteht kein Stornoentgelt. Den Betrag von 50,00 € erstatte ich dir über das Zahlungsmittel, das du für "
       "die "
       "Bestellung verwendet hast. Die Korrekturrechnung erhältst du separat."},
      {"no attachment, Sie", 1, 0, 50, 0, 50, 0, &sie, false,
       "Es entsteht kein Stornoentgelt. Den Betrag von 50,00 € erstatte ich Ihnen über das Zahlungsmittel, das Sie für "
       "die Bestellung verwendet haben. Die Korrekturrechnung erhalten Sie separat."},
      {"refund of half a cent has no closing sentence", 2, 0, 0.005, 40, 100, 0, &du, true,
       "Nach unseren AGB wäre damit grundsätzlich ein Stornoentgelt von 40,00 € fällig – aus Kulanz verzichte ich "
       "darauf und erstatte dir den vollen Betrag von 0,01 € über das ursprünglich verwendete Zahlungsmittel."},
      {"a legal reference names the rule", 2, 40, 60, 40, 100, 0, &du, false,
       "Nach § 7 AGB beträgt das Stornoentgelt 40,00 €. Den verbleibenden Betrag von 60,00 € erstatte ich dir über das "
       "ursprünglich verwendete Zahlungsmittel. Die Korrekturrechnung erhältst du separat."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The legal reference hangs on the case name, so renaming that case means changing this string
    // too.
    const std::string ref = std::string(c.name) == "a legal reference names the rule" ? "§ 7 AGB" : "";
    EXPECT_EQ(
        st::result_sentences(c.stage, c.retained, c.refund, c.rule_fee, c.goods, c.shipping, ref, *c.w, c.attachment),
        c.text);
  }
  EXPECT_EQ(st::stand_sentence(3, sie), "Die Fertigung war zum Zeitpunkt Ihrer Stornierung bereits abgeschlossen.");
  EXPECT_EQ(st::stand_sentence(1, du), "Die Fertigung hatte zum Zeitpunkt deiner Stornierung noch nicht begonnen.");
}

TEST_F(StornoRule, MailTextAndItsHtml) {
  set("cancel_mail_text", " \n \n");
  // A text of only blanks and line breaks counts as unset and gives the default for the requested
  // form of address.
  EXPECT_EQ(st::get_mail_text(*db, "sie"), st::DEFAULT_MAIL_TEXT_SIE);
  set("cancel_mail_text", "\n\nHallo {Kunde}\n\n");
  // Blank lines around a stored text are trimmed, while its placeholder stays for the later
  // rendering.
  EXPECT_EQ(st::get_mail_text(*db, "du"), "Hallo {Kunde}");

  std::map<std::string, st::MailValue, std::less<>> values = {
      {"Kunde", {"Anna & Ben"}}, {"Auftrag", {"A-0042"}}, {"Stand", {"S."}}, {"Ergebnis", {"E <b>."}}};
  const std::string html = st::render_mail_html(st::DEFAULT_MAIL_TEXT_DU, values, "<p>Gruß</p>");
  // Values are escaped, line breaks become <br>, and the closing HTML is appended unescaped after
  // an empty line.
  EXPECT_EQ(html,
            "Hallo Anna &amp; Ben,<br><br>dein Auftrag A-0042 wurde wie gewünscht storniert.<br><br>S. E &lt;b&gt;."
            "<br><br><p>Gruß</p>");
  // The value of Kunde itself contains a placeholder, which is filled in turn; Ergebnis is flagged
  // as HTML and therefore goes in unescaped. An unknown placeholder stays as written, a known one
  // without a value vanishes, and \r\n gives a single break.
  EXPECT_EQ(st::render_mail_html("<b>\"it's\"</b>\r\n{Kunde}{Unbekannt}{Stand}",
                                 {{"Kunde", {"{Ergebnis}"}}, {"Ergebnis", {"<i>", true}}}, ""),
            "&lt;b&gt;&#34;it&#39;s&#34;&lt;/b&gt;<br><i>{Unbekannt}<br><br>");
  EXPECT_EQ(st::detail::_percent(0), "0");
}

}  // namespace
}  // namespace invoices_test
