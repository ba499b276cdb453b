#include "app/storno.h"

#include <algorithm>
#include <cmath>

#include "app/db/connection.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::storno {

namespace {

// A number or a text holding a decimal number with a point; else `fallback`.
double read_float(const nlohmann::json* value, double fallback) {
  if (!value) return fallback;
  std::optional<double> number;
  if (value->is_number()) number = value->get<double>();
  else if (value->is_string()) number = support::parse_float(value->get<std::string>());
  if (!number || std::isnan(*number)) return fallback;
  return *number;
}

double setting_float(sql::Connection& db, std::string_view key, double fallback) {
  const std::optional<std::string> text = db::get_setting(db, key);
  if (!text) return fallback;
  const nlohmann::json value = *text;
  return read_float(&value, fallback);
}

nlohmann::json setting_json(sql::Connection& db, std::string_view key) {
  const std::string text = db::get_setting(db, key).value_or("");
  if (text.empty()) return nullptr;
  return nlohmann::json::parse(text, nullptr, false);
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<long long> stage_of(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (value->is_string()) {
    if (const auto i = support::parse_int(value->get<std::string>())) return *i;
  }
  return std::nullopt;
}

}  // namespace

std::string_view DEFAULT_MAIL_TEXT(std::string_view address_form) {
  return address_form == "sie" ? DEFAULT_MAIL_TEXT_SIE : DEFAULT_MAIL_TEXT_DU;
}

std::vector<CustomRule> normalize_custom_rules(const nlohmann::json& data) {
  std::vector<CustomRule> rules;
  if (!data.is_array()) return rules;
  for (const nlohmann::json& element : data) {
    if (!element.is_object()) continue;
    const auto stage = stage_of(member(element, "stufe"));
    if (!stage || std::find(STAGES.begin(), STAGES.end(), *stage) == STAGES.end()) continue;
    if (std::any_of(rules.begin(), rules.end(), [&](const CustomRule& r) { return r.stufe == *stage; })) continue;
    const double pct = std::clamp(read_float(member(element, "pct"), 0.0), 0.0, 100.0);
    const double amount = std::max(read_float(member(element, "amount"), 0.0), 0.0);
    rules.push_back({static_cast<int>(*stage), support::round_to(pct, 2), support::round_to(amount, 2)});
  }
  std::stable_sort(rules.begin(), rules.end(), [](const CustomRule& a, const CustomRule& b) { return a.stufe < b.stufe; });
  return rules;
}

Rule get_rule(sql::Connection& db) {
  Rule rule;
  rule.flat_from = db::get_setting(db, "cancel_flat_from").value_or("1") == "2" ? 2 : 1;
  const std::string model = db::get_setting(db, "cancel_model").value_or("tiers");
  if (std::find(MODELS.begin(), MODELS.end(), model) != MODELS.end()) rule.model = model;
  const nlohmann::json tiers = setting_json(db, "cancel_fee_tiers");
  if (tiers.is_array() && tiers.size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) {
      const nlohmann::json& element = tiers[i];
      const double value =
          element.is_object() ? read_float(member(element, "prozent"), DEFAULT_TIER_PERCENTS[i]) : DEFAULT_TIER_PERCENTS[i];
      rule.tiers[i] = std::clamp(value, 0.0, 100.0);
    }
  }
  rule.flat_amount = std::max(setting_float(db, "cancel_flat_amount", 10.0), 0.0);
  rule.costs_extra = std::max(setting_float(db, "cancel_costs_extra", 0.0), 0.0);
  rule.custom = normalize_custom_rules(setting_json(db, "cancel_custom_rules"));
  return rule;
}

std::string get_mail_text(sql::Connection& db, std::string_view address_form) {
  const std::string own(support::text::strip(db::get_setting(db, "cancel_mail_text").value_or("")));
  return own.empty() ? std::string(DEFAULT_MAIL_TEXT(address_form)) : own;
}

}  // namespace app::storno
