/*
 * Checks the posted cancellation form, stores it as settings and builds the template variables
 * that show them. Saving goes through the model, the stage percentages, the two amounts, the
 * starting stage and the custom rules; the first value refused puts the raw form into the drafts
 * and returns before the transaction begins. Showing reads the settings back through the getters
 * of storno, so the section displays the rule as the fee calculation sees it, and passes a draft
 * along as a separate variable.
 */
#include "app/settings/storno_form.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/db/connection.h"
#include "app/mail/style.h"
#include "app/db/settings.h"
#include "app/storno.h"
#include "sql/connection.h"
#include "support/json.h"
#include "support/json_depth.h"
#include "support/text.h"
#include "web/form_data.h"

namespace app::settings {

namespace {

// The fields of the form, as the draft keeps them.
constexpr std::array<const char*, 14> FIELDS = {"cancel_model",
                                                "cancel_fee_tier_1",
                                                "cancel_fee_tier_2",
                                                "cancel_fee_tier_3",
                                                "cancel_flat_amount",
                                                "cancel_costs_extra",
                                                "cancel_flat_from",
                                                "cancel_custom_rules",
                                                "cancel_mail_text",
                                                "cancel_goodwill_allowed",
                                                "cancel_goodwill_requires_reason",
                                                "cancel_fee_increase_allowed",
                                                "cancel_legal_reference",
                                                "return_address"};

// The tiers stay a plain list, so index 0 holds the percentage of stage 1, while a custom rule
// names its stage in `stufe`.
jinja::Value rule_value(const storno::Rule& rule) {
  jinja::List tiers;
  for (double t : rule.tiers) tiers.emplace_back(t);
  jinja::List custom;
  for (const storno::CustomRule& c : rule.custom) {
    jinja::Dict d;
    d.set("stufe", jinja::Value(static_cast<std::int64_t>(c.stufe)));
    d.set("pct", jinja::Value(c.pct));
    d.set("amount", jinja::Value(c.amount));
    custom.emplace_back(std::move(d));
  }
  jinja::Dict out;
  out.set("model", jinja::Value(rule.model));
  out.set("tiers", jinja::Value(std::move(tiers)));
  out.set("flat_amount", jinja::Value(rule.flat_amount));
  out.set("flat_from", jinja::Value(static_cast<std::int64_t>(rule.flat_from)));
  out.set("costs_extra", jinja::Value(rule.costs_extra));
  out.set("custom", jinja::Value(std::move(custom)));
  return jinja::Value(std::move(out));
}

std::string address_form(sql::Connection& db) {
  return app::mail::style::get_mail_style(db).sie ? "sie" : "du";
}

// An amount in euros, 0 or more, in whole cents: refused with `bad` when
// missing, no number or negative, with the money reading's message when it
// has more than two decimals or lies beyond the largest amount.
support::Outcome<double> euros(const web::MultiDict& form, const char* field, const char* bad) {
  const auto value = numbers::read_money(form.get(field), {bad});
  if (!value) {
    const std::string message = value.error();
    // The general message for a negative amount gives way to the field's own text; other messages
    // of the money reading pass through unchanged.
    return support::Outcome<double>::refused(message == numbers::MONEY_NEGATIVE_MESSAGE ? std::string(bad) : message);
  }
  // A successful reading can still hold no amount, which this form does not accept.
  if (!value.value()) return support::Outcome<double>::refused(std::string(bad));
  return support::Outcome<double>::ok(value.value()->to_real());
}

}  // namespace

support::Outcome<> save_storno_settings(sql::Connection& db, const web::MultiDict& form, Drafts& drafts) {
  // Copies the raw text of the whole form, not just the refused field. A missing field, such as an
  // unticked box, is kept as empty text, so the draft has an entry for each name in FIELDS.
  const auto refuse = [&](const std::string& message) {
    nlohmann::json draft = nlohmann::json::object();
    for (const char* field : FIELDS) draft[field] = form.get(field, "");
    drafts.set(DraftForm::storno, std::move(draft));
    return support::Outcome<>::refused(message);
  };

  const std::string model = form.get("cancel_model", "");
  // get_model answers a name outside MODELS with "tiers", so such a name is refused here instead
  // of being stored and read back as another model.
  if (std::find(storno::MODELS.begin(), storno::MODELS.end(), model) == storno::MODELS.end())
    return refuse("Bitte ein Modell für die Stornogebühr auswählen.");
  // get_tier_percents reads this list by position and ignores `stufe`, so the order of
  // STAGE_TITLES decides which stage a percentage belongs to.
  support::json::Value tiers = support::json::Value::array();
  for (const auto& [stage, title] : storno::STAGE_TITLES) {
    const std::optional<double> percent =
        numbers::read_form_number(form.get("cancel_fee_tier_" + std::to_string(stage)));
    // Refused rather than clamped: a stored 120 would be read back as 100, not as typed.
    if (!percent || *percent < 0 || *percent > 100)
      return refuse("Bitte für „" + std::string(title) + "“ einen Prozentsatz von 0 bis 100 angeben.");
    tiers.push_back({{"stufe", stage}, {"prozent", *percent}});
  }
  // Both amounts are checked whatever model is chosen, because the whole form is stored at once.
  const auto flat_amount =
      euros(form, "cancel_flat_amount", "Bitte eine gültige Bearbeitungspauschale angeben (0 € oder mehr).");
  if (!flat_amount) return refuse(flat_amount.error());
  const auto costs_extra =
      euros(form, "cancel_costs_extra", "Bitte einen gültigen Zuschlag zu den Druckkosten angeben (0 € oder mehr).");
  if (!costs_extra) return refuse(costs_extra.error());
  // A form without this field counts as "1"; any other text than "1" or "2" is refused.
  const std::string flat_from = form.get("cancel_flat_from", "1");
  if (flat_from != "1" && flat_from != "2") return refuse("Bitte angeben, ab welcher Stufe die Pauschale gilt.");

  const std::string rules_text(support::text::strip(form.get("cancel_custom_rules", "")));
  // A blank field means no custom rules. Text that is no JSON gives a value that is not an array
  // and is refused below.
  const nlohmann::json entered =
      rules_text.empty() ? nlohmann::json::array() : support::json::parse_or_discarded<nlohmann::json>(rules_text);
  const std::vector<storno::CustomRule> custom = storno::normalize_custom_rules(entered);
  // Normalizing drops elements with an unknown or repeated stage, so a smaller count reveals them:
  // two rules for stage 1 come back as one. The array test is needed as well, since an empty
  // object has size 0 and would match the count of no rules.
  if (!entered.is_array() || custom.size() != entered.size())
    return refuse(
        "Die eigenen Regeln sind nicht gültig: jede Stufe (1 bis 3) nur einmal, Prozent von 0 bis 100, "
        "Betrag 0 € oder mehr.");
  // The normalized rules are stored, not the typed text, so they are sorted by stage and rounded.
  support::json::Value custom_json = support::json::Value::array();
  for (const storno::CustomRule& c : custom)
    custom_json.push_back({{"stufe", c.stufe}, {"pct", c.pct}, {"amount", c.amount}});

  // A text equal to a default keeps following the default.
  std::string mail_text = form.get("cancel_mail_text", "");
  // Empty text makes get_mail_text pick the default for the current form of address. Both defaults
  // are compared, so an unedited text still follows when that form changes later.
  if (mail_text == storno::DEFAULT_MAIL_TEXT_DU || mail_text == storno::DEFAULT_MAIL_TEXT_SIE) mail_text.clear();
  // Browsers do not post an unticked box, so a missing field means "0"; any text that is not empty
  // means "1".
  const auto ticked = [&](const char* field) { return form.get(field, "").empty() ? "0" : "1"; };

  // The parts of the rule are read together by get_rule, so they are written in one transaction,
  // after the last check.
  db.transaction([&] {
    db::set_setting(db, "cancel_model", model);
    db::set_setting(db, "cancel_fee_tiers", support::json::dumps(tiers));
    db::set_setting(db, "cancel_flat_amount", flat_amount.value());
    db::set_setting(db, "cancel_costs_extra", costs_extra.value());
    db::set_setting(db, "cancel_flat_from", flat_from);
    db::set_setting(db, "cancel_custom_rules", support::json::dumps(custom_json));
    db::set_setting(db, "cancel_mail_text", mail_text);
    db::set_setting(db, CANCEL_GOODWILL_ALLOWED_KEY, ticked("cancel_goodwill_allowed"));
    db::set_setting(db, CANCEL_GOODWILL_REQUIRES_REASON_KEY, ticked("cancel_goodwill_requires_reason"));
    db::set_setting(db, CANCEL_FEE_INCREASE_ALLOWED_KEY, ticked("cancel_fee_increase_allowed"));
    // Stripped so that a reference of mere blanks becomes empty text; the notices in storno print
    // brackets around any reference that is not empty.
    db::set_setting(db, CANCEL_LEGAL_REFERENCE_KEY,
                    std::string(support::text::strip(form.get("cancel_legal_reference", ""))));
    db::set_setting(db, RETURN_ADDRESS_KEY, std::string(support::text::strip(form.get("return_address", ""))));
  });
  return support::Outcome<>::ok({});
}

// The stored values are filled in even when a draft exists; the draft does not replace them here.
jinja::Dict storno_context(sql::Connection& db, const nlohmann::json& stored_draft) {
  const std::string form = address_form(db);
  jinja::Dict models;
  for (const auto& [key, label] : storno::MODEL_LABELS) models.set(std::string(key), jinja::Value(label));
  jinja::Dict stages;
  // The keys are integers like `stufe` in the custom rules, so a template looks a title up by
  // number, not by text.
  for (const auto& [stage, title] : storno::STAGE_TITLES)
    stages.set(jinja::Value(static_cast<std::int64_t>(stage)), jinja::Value(title));
  jinja::Dict out;
  out.set("storno_rule", rule_value(storno::get_rule(db)));
  out.set("storno_models", jinja::Value(std::move(models)));
  out.set("storno_stage_titles", jinja::Value(std::move(stages)));
  // Holds the default when no own text is stored; the default also goes out by itself in the next
  // variable.
  out.set("cancel_mail_text", jinja::Value(storno::get_mail_text(db, form)));
  out.set("cancel_mail_default", jinja::Value(storno::DEFAULT_MAIL_TEXT(form)));
  out.set("cancel_goodwill_allowed", jinja::Value(get_cancel_goodwill_allowed(db)));
  out.set("cancel_goodwill_requires_reason", jinja::Value(get_cancel_goodwill_requires_reason(db)));
  out.set("cancel_fee_increase_allowed", jinja::Value(get_cancel_fee_increase_allowed(db)));
  out.set("cancel_legal_reference", jinja::Value(get_cancel_legal_reference(db)));
  out.set("return_address", jinja::Value(get_return_address(db)));
  // A refused post is shown once as typed.
  jinja::Dict draft;
  // A null draft skips the loop, and values that are not text are left out.
  if (stored_draft.is_object())
    for (const auto& [field, value] : stored_draft.items())
      if (value.is_string()) draft.set(field, jinja::Value(value.get<std::string>()));
  // An empty draft becomes none, so the template can tell "nothing refused" from a form posted
  // with blank fields, whose draft still has its keys.
  out.set("storno_draft", draft.size() ? jinja::Value(std::move(draft)) : jinja::Value::none());
  return out;
}

}  // namespace app::settings
