/*
 * Works out what cancelling an order costs and words the result for credit notes and mails.
 * get_rule reads the settings into a Rule, replacing unreadable values by defaults and limiting
 * the rest to their ranges. raw_fee applies the rule's model to a stage, the goods value and the
 * print costs, and fee caps the result at the goods value. The text functions take the same rule
 * or amounts already worked out, and compare amounts with the tolerance EPS, so that tiny
 * floating-point differences do not change the wording. Stage 1 is before production, 2 after its
 * start, 3 after its end.
 */
#include "app/storno.h"

#include <algorithm>
#include <cmath>

#include <stdexcept>

#include "app/core/money.h"
#include "app/core/numbers.h"
#include "app/db/connection.h"
#include "jinja/value.h"
#include "sql/connection.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/json_depth.h"

namespace app::storno {
using detail::_percent;

namespace {

// Wraps the text as a JSON string so that stored_number reads it by the same rules as the numbers
// inside JSON settings. A missing setting and an unreadable one both give the fallback.
double setting_float(sql::Connection& db, std::string_view key, double fallback) {
  const std::optional<std::string> text = db::get_setting(db, key);
  if (!text) return fallback;
  return stored_number(nlohmann::json(*text), fallback);
}

// A missing or empty setting gives null and broken JSON a discarded value. Neither is an array, so
// the readers have to test for one before use.
nlohmann::json setting_json(sql::Connection& db, std::string_view key) {
  const std::string text = db::get_setting(db, key).value_or("");
  if (text.empty()) return nullptr;
  return support::json::parse_or_discarded<nlohmann::json>(text);
}

// A custom rule's percentage keeps two decimals.
constexpr int PERCENT_DECIMALS = 2;

// Points into `object`, so the result must not outlive it; null when the name is missing.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Accepts a whole number, a fraction or text: 2, 2.7 and "2" all give 2. Whether the stage exists
// is left to is_stage.
std::optional<long long> stage_of(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // The limit keeps the value within the range of long long, since converting a larger double
    // would be undefined.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (value->is_string()) {
    if (const auto i = support::parse_int(value->get<std::string>())) return *i;
  }
  return std::nullopt;
}

// The database may hand back the sum as an integer, a real number or text; null and unreadable
// text count as 0.
double as_double(const sql::Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_double()) return v.as_double();
  if (v.is_text()) return support::parse_float(v.as_text()).value_or(0.0);
  return 0.0;
}

}  // namespace

// Takes JSON numbers and numbers written as text; null, booleans, lists and objects give the
// default.
double stored_number(const nlohmann::json* value, double default_value) {
  if (!value) return default_value;
  std::optional<double> number;
  if (value->is_number())
    number = value->get<double>();
  else if (value->is_string())
    number = support::parse_float(value->get<std::string>());
  // An infinite amount would print as "inf €" and reach a fee: refused like NaN.
  if (!number || !std::isfinite(*number)) return default_value;
  return *number;
}

double stored_number(const nlohmann::json& value, double default_value) {
  return stored_number(&value, default_value);
}

namespace detail {
// Writes the number with a decimal comma, so 12.5 reads "12,5".
std::string _percent(double value) {
  std::string text = support::format_general(value, 6);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}
}  // namespace detail

bool is_stage(long long stufe) {
  return std::find(STAGES.begin(), STAGES.end(), stufe) != STAGES.end();
}

// Throws for a stage the table lacks, so no notice is written with a gap in it.
std::string_view stage_phrase(const std::array<std::pair<int, std::string_view>, 3>& table, int stufe) {
  for (const auto& [stage, phrase] : table)
    if (stage == stufe) return phrase;
  throw std::invalid_argument("Unbekannte Stornostufe: " + std::to_string(stufe));
}

// Any form of address other than "sie" gets the informal text.
std::string_view DEFAULT_MAIL_TEXT(std::string_view address_form) {
  return address_form == "sie" ? DEFAULT_MAIL_TEXT_SIE : DEFAULT_MAIL_TEXT_DU;
}

// Elements without a usable stage are skipped and out-of-range numbers limited. For example, stage
// 3 with pct 120, stage "1" with amount 5 and stage 3 with pct 10 become two rules: stage 1 with 0
// % and 5 €, stage 3 with 100 % and 0 €.
std::vector<CustomRule> normalize_custom_rules(const nlohmann::json& data) {
  std::vector<CustomRule> rules;
  if (!data.is_array()) return rules;
  for (const nlohmann::json& element : data) {
    if (!element.is_object()) continue;
    const auto stage = stage_of(member(element, "stufe"));
    if (!stage || !is_stage(*stage)) continue;
    // The first rule for a stage wins; later ones for the same stage are dropped.
    if (std::any_of(rules.begin(), rules.end(), [&](const CustomRule& r) { return r.stufe == *stage; })) continue;
    // A missing percentage or amount counts as 0, so a rule may consist of just one of them.
    const double pct = std::clamp(stored_number(member(element, "pct"), 0.0), 0.0, 100.0);
    const double amount = std::max(stored_number(member(element, "amount"), 0.0), 0.0);
    rules.push_back({static_cast<int>(*stage), support::round_to(pct, PERCENT_DECIMALS),
                     Cents::from_real_half_even(amount).to_real()});
  }
  // _custom_hit depends on this ascending order.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const CustomRule& a, const CustomRule& b) { return a.stufe < b.stufe; });
  return rules;
}

std::string get_model(sql::Connection& db) {
  const std::string model = db::get_setting(db, MODEL_KEY, "tiers").value_or("tiers");
  // An unknown stored model falls back to "tiers", so the comparisons in raw_fee and rule_text do
  // not meet a name they lack.
  return std::find(MODELS.begin(), MODELS.end(), model) != MODELS.end() ? model : "tiers";
}

std::array<double, 3> get_tier_percents(sql::Connection& db) {
  std::array<double, 3> tiers = DEFAULT_TIER_PERCENTS;
  const nlohmann::json stored = setting_json(db, TIERS_KEY);
  // A list of any other length is ignored as a whole, because an entry's position is its stage.
  if (!stored.is_array() || stored.size() != 3) return tiers;
  for (std::size_t i = 0; i < 3; ++i) {
    const nlohmann::json& element = stored[i];
    // One unreadable entry takes the default of its own stage and leaves the other two as stored.
    const double value = element.is_object() ? stored_number(member(element, "prozent"), DEFAULT_TIER_PERCENTS[i])
                                             : DEFAULT_TIER_PERCENTS[i];
    tiers[i] = std::clamp(value, 0.0, 100.0);
  }
  return tiers;
}

std::vector<CustomRule> get_custom_rules(sql::Connection& db) {
  return normalize_custom_rules(setting_json(db, CUSTOM_RULES_KEY));
}

Rule get_rule(sql::Connection& db) {
  Rule rule;
  // Anything but "2" means the flat fee applies from stage 1.
  rule.flat_from = db::get_setting(db, FLAT_FROM_KEY, "1").value_or("1") == "2" ? 2 : 1;
  rule.model = get_model(db);
  rule.tiers = get_tier_percents(db);
  // An unreadable or missing flat fee becomes 10 €, a negative one 0.
  rule.flat_amount = std::max(setting_float(db, FLAT_AMOUNT_KEY, 10.0), 0.0);
  rule.costs_extra = std::max(setting_float(db, COSTS_EXTRA_KEY, 0.0), 0.0);
  rule.custom = get_custom_rules(db);
  return rule;
}

double order_print_costs(sql::Connection& db, std::int64_t order_id) {
  // In SQL a sum with NULL is NULL, so each cost is replaced by 0 on its own; otherwise one
  // missing cost would lose the item's other two. The outer COALESCE covers an order without
  // items.
  const auto row = db.query_one(
      "SELECT COALESCE(SUM(COALESCE(material_cost, 0) + COALESCE(electricity_cost, 0) + COALESCE(machine_cost, 0)), 0) "
      "AS total FROM order_items WHERE order_id = ?",
      {order_id});
  const double total = row ? as_double((*row)["total"]) : 0.0;
  return Cents::from_real_half_even(std::isfinite(total) ? total : 0.0).to_real();
}

double goods_value(std::optional<double> invoice_amount, std::optional<double> shipping_cost) {
  // Missing amounts count as 0. An invoice of 45.90 with 4.90 shipping leaves goods of 41.00;
  // shipping above the invoice amount leaves 0.
  const double goods = invoice_amount.value_or(0.0) - shipping_cost.value_or(0.0);
  return Cents::from_real_half_even(std::max(goods, 0.0)).to_real();
}

namespace {
// The custom rule in force at `stufe`: the one of the greatest stage not
// above it.
std::optional<CustomRule> _custom_hit(const Rule& rule, int stufe) {
  std::optional<CustomRule> hit;
  // The last match wins, which is the greatest stage because the rules are sorted. With rules for
  // stages 1 and 3, stage 2 gets the one for stage 1.
  for (const CustomRule& c : rule.custom)
    if (c.stufe <= stufe) hit = c;
  return hit;
}
}  // namespace

// The fee before the cap, which credit_note_notice needs to see whether the cap took effect. For
// goods of 80, a tier of 50 % gives 40, and a custom rule of 10 % plus 5 € gives 13.
double raw_fee(const Rule& rule, int stufe, double goods, double costs) {
  double value = 0.0;
  if (rule.model == "tiers") {
    // The stage test keeps the index inside the three tiers.
    if (is_stage(stufe)) value = goods * rule.tiers[static_cast<std::size_t>(stufe - 1)] / 100.0;
  } else if (rule.model == "flat") {
    value = stufe >= rule.flat_from ? rule.flat_amount : 0.0;
  } else if (rule.model == "costs") {
    // Before production starts, neither the costs nor the extra charge is due.
    value = stufe >= 2 ? costs + rule.costs_extra : 0.0;
  } else if (rule.model == "custom") {
    if (const auto hit = _custom_hit(rule, stufe)) value = goods * hit->pct / 100.0 + hit->amount;
  }
  return Cents::from_real_half_even(std::max(value, 0.0)).to_real();
}

// No more than the goods value is kept: a flat fee of 10 on goods worth 6 becomes 6.
double fee(const Rule& rule, int stufe, double goods, double costs) {
  return std::min(raw_fee(rule, stufe, goods, costs), goods);
}

// Empty when no percentage describes the fee: for the flat and costs models, and for a custom rule
// that has just an amount. A tier of 0 is still returned as 0.
std::optional<double> stage_percent(const Rule& rule, int stufe) {
  if (rule.model == "tiers") {
    if (!is_stage(stufe)) return std::nullopt;
    return rule.tiers[static_cast<std::size_t>(stufe - 1)];
  }
  if (rule.model == "custom") {
    const auto hit = _custom_hit(rule, stufe);
    if (hit && hit->pct != 0.0) return hit->pct;
  }
  return std::nullopt;
}

std::string get_mail_text(sql::Connection& db, std::string_view address_form) {
  // A stored text of mere blanks counts as none and gives the default.
  const std::string own(support::text::strip(db::get_setting(db, MAIL_TEXT_KEY).value_or("")));
  return own.empty() ? std::string(DEFAULT_MAIL_TEXT(address_form)) : own;
}

std::string rule_text(const Rule& rule, int stufe, double costs) {
  // Looked up before the model is examined, so an unlisted stage throws here and does not reach
  // the tier index below.
  const std::string after(stage_phrase(STAGE_AFTER, stufe));
  if (rule.model == "tiers") {
    const double p = rule.tiers[static_cast<std::size_t>(stufe - 1)];
    // A tier of 0 % falls through to the closing sentence that no fee is due.
    if (p > EPS) return "Stornoentgelt " + after + ": " + _percent(p) + " % des Warenwerts";
  } else if (rule.model == "flat") {
    if (stufe >= rule.flat_from) return "Bearbeitungspauschale: " + numbers::format_euro_de(rule.flat_amount);
  } else if (rule.model == "costs") {
    if (stufe >= 2) {
      std::string text = "Druckkosten laut Kalkulation: " + numbers::format_euro_de(costs);
      if (rule.costs_extra > EPS) text += " zzgl. Pauschale " + numbers::format_euro_de(rule.costs_extra);
      return text;
    }
  } else if (rule.model == "custom") {
    const auto hit = _custom_hit(rule, stufe);
    if (hit && (hit->pct > EPS || hit->amount > EPS)) {
      std::vector<std::string> parts;
      if (hit->pct > EPS) parts.push_back(_percent(hit->pct) + " % des Warenwerts");
      if (hit->amount > EPS) parts.push_back(numbers::format_euro_de(hit->amount));
      // Names the stage the rule starts from, not the stage of the cancellation: at stage 2, a
      // rule set for stage 1 is worded with the phrase for stage 1.
      std::string text = "Stornoentgelt " + std::string(stage_phrase(STAGE_FROM, hit->stufe)) + ": ";
      for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? " + " : "") + parts[i];
      return text;
    }
  }
  // Reached when the model charges nothing at this stage, such as a flat fee from stage 2 at stage
  // 1.
  return "Stornierung " + after + " ohne Stornoentgelt";
}

std::optional<std::string> legacy_notice(std::optional<long long> stufe, std::optional<double> prozent,
                                         std::string_view legal_reference) {
  // The stage is checked before it is narrowed to int and looked up, as stage_phrase would throw.
  // A percentage of 0 is still worded; a missing one gives no notice.
  if (!stufe || !is_stage(*stufe) || !prozent) return std::nullopt;
  std::string text = "Stornoentgelt " + std::string(stage_phrase(STAGE_AFTER, static_cast<int>(*stufe))) + ": " +
                     _percent(*prozent) + " % des Warenwerts";
  if (!legal_reference.empty()) text += " (" + std::string(legal_reference) + ")";
  return text;
}

std::string credit_note_notice(const Rule& rule, int stufe, double costs, double goods, double rule_fee_amount,
                               double retained, std::string_view legal_reference) {
  std::string text = rule_text(rule, stufe, costs);
  if (!legal_reference.empty()) text += " (" + std::string(legal_reference) + ")";
  // Compares the uncapped fee, since the result of fee cannot exceed the goods value. A flat fee
  // of 10 on goods worth 6 adds the clause with 6.
  if (raw_fee(rule, stufe, goods, costs) > goods + EPS)
    text += ", höchstens der Warenwert: " + numbers::format_euro_de(goods);
  // With a rule fee of 20, keeping 5 is worded as goodwill and keeping 25 as a different amount
  // set; keeping 20 adds nothing.
  if (retained < rule_fee_amount - EPS)
    text += " – aus Kulanz reduziert auf " + numbers::format_euro_de(retained);
  else if (retained > rule_fee_amount + EPS)
    text += " – abweichend festgesetzt auf " + numbers::format_euro_de(retained);
  return text;
}

// Some entries join verb and pronoun because the sentences put the verb first; "erstatte_nur" is
// the bare verb for a second clause whose subject is already named. The keys must match those that
// stand_sentence and result_sentences look up.
Words mail_words(bool sie, bool wir) {
  return {
      {"dir", sie ? "Ihnen" : "dir"},
      {"du", sie ? "Sie" : "du"},
      {"deiner", sie ? "Ihrer" : "deiner"},
      {"hast", sie ? "haben" : "hast"},
      {"findest", sie ? "finden Sie" : "findest du"},
      {"erstatte", wir ? "erstatten wir" : "erstatte ich"},
      {"berechne", wir ? "berechnen wir" : "berechne ich"},
      {"erstatte_nur", wir ? "erstatten" : "erstatte"},
      {"verzichte", wir ? "verzichten wir" : "verzichte ich"},
  };
}

namespace {

// Throws for a missing word instead of leaving a hole in the mail. The reference lives as long as
// the table.
const std::string& word(const Words& w, std::string_view key) {
  const auto it = w.find(key);
  if (it == w.end()) throw std::invalid_argument("Wort fehlt in der Worttabelle: " + std::string(key));
  return it->second;
}

}  // namespace

std::string stand_sentence(int stufe, const Words& w) {
  const std::string& deiner = word(w, "deiner");
  if (stufe == 1) return "Die Fertigung hatte zum Zeitpunkt " + deiner + " Stornierung noch nicht begonnen.";
  if (stufe == 2) return "Die Fertigung hatte zum Zeitpunkt " + deiner + " Stornierung bereits begonnen.";
  // Any stage other than 1 and 2 is worded as finished.
  return "Die Fertigung war zum Zeitpunkt " + deiner + " Stornierung bereits abgeschlossen.";
}

// Picks the first matching case: fee waived, fee reduced, no fee due, fee kept. With a rule fee of
// 20, keeping 0 is a waiver and keeping 5 a reduction. The waiver must be tested before the case
// without a fee, because nothing is kept in both.
std::string result_sentences(int stufe, double retained, double refund, double rule_fee_amount, double goods,
                             double shipping, std::string_view legal_reference, const Words& w, bool with_attachment) {
  const std::string ref = legal_reference.empty() ? "unseren AGB" : std::string(legal_reference);
  std::string attachment;
  // Stays empty without a refund, so the sentences below can append it unconditionally.
  if (refund > EPS) {
    if (with_attachment)
      attachment = " Die Korrekturrechnung " + word(w, "findest") + " im Anhang.";
    else
      attachment = std::string(" Die Korrekturrechnung ") + (word(w, "du") == "Sie" ? "erhalten Sie" : "erhältst du") +
                   " separat.";
  }
  const std::string over_means = " über das ursprünglich verwendete Zahlungsmittel.";
  if (retained < rule_fee_amount - EPS && retained <= EPS)
    return "Nach " + ref + " wäre damit grundsätzlich ein Stornoentgelt von " +
           numbers::format_euro_de(rule_fee_amount) + " fällig – aus Kulanz " + word(w, "verzichte") + " darauf und " +
           word(w, "erstatte_nur") + " " + word(w, "dir") + " den vollen Betrag von " +
           numbers::format_euro_de(refund) + over_means + attachment;
  if (retained < rule_fee_amount - EPS)
    return "Nach " + ref + " wäre das Stornoentgelt damit grundsätzlich " + numbers::format_euro_de(rule_fee_amount) +
           " – aus Kulanz " + word(w, "berechne") + " " + word(w, "dir") + " nur " + numbers::format_euro_de(retained) +
           " und " + word(w, "erstatte_nur") + " " + word(w, "dir") + " " + numbers::format_euro_de(refund) +
           over_means + attachment;
  if (retained <= EPS)
    return "Es entsteht kein Stornoentgelt. Den Betrag von " + numbers::format_euro_de(refund) + " " +
           word(w, "erstatte") + " " + word(w, "dir") + " über das Zahlungsmittel, das " + word(w, "du") +
           " für die Bestellung verwendet " + word(w, "hast") + "." + attachment;
  const std::string fixed = "Nach " + ref + " beträgt das Stornoentgelt " + (stufe == 3 ? "daher " : "") +
                            numbers::format_euro_de(retained) + ".";
  // Nothing is paid back, so neither a means of payment nor the correction invoice is mentioned.
  if (refund <= EPS) return fixed + " Eine Erstattung erfolgt in diesem Fall nicht.";
  // With the goods value kept in full, a refund equal to the shipping is named as such: goods 30,
  // shipping 4.90, kept 30, refund 4.90. Any other refund is called the remaining amount.
  if (retained >= goods - EPS) {
    const std::string what = std::fabs(refund - shipping) < EPS ? "Die Versandkosten" : "Den verbleibenden Betrag";
    return fixed + " " + what + " von " + numbers::format_euro_de(refund) + " " + word(w, "erstatte") + " " +
           word(w, "dir") + over_means + attachment;
  }
  return fixed + " Den verbleibenden Betrag von " + numbers::format_euro_de(refund) + " " + word(w, "erstatte") + " " +
         word(w, "dir") + over_means + attachment;
}

std::string render_mail_html(std::string_view text, const std::map<std::string, MailValue, std::less<>>& values,
                             std::string_view signature_html) {
  // The text is escaped before the values go in; escaping afterwards would destroy the markup of
  // values marked html_safe.
  std::string out = jinja::escape_html(text);
  for (const std::string_view name : PLACEHOLDERS) {
    std::string filled;
    if (const auto it = values.find(name); it != values.end())
      filled = it->second.html_safe ? it->second.text : jinja::escape_html(it->second.text);
    // A placeholder without a value is replaced by empty text, so its braces do not show in the
    // mail.
    out = support::text::replace_all(out, "{" + std::string(name) + "}", filled);
  }
  // Runs after the filling, so line breaks inside the values become break tags too. Windows line
  // ends are reduced first, which leaves no stray carriage returns.
  out = support::text::replace_all(out, "\r\n", "\n");
  out = support::text::replace_all(out, "\n", "<br>");
  out += "<br><br>";
  // Appended last and unescaped, so the signature must already be HTML; its own line breaks and
  // braces stay as they are.
  out.append(signature_html);
  return out;
}

}  // namespace app::storno
