#pragma once
// Cancellation fees: the five fee models, the three stages of work, the
// rule record read from the settings, the custom rules and the text of the
// cancellation mail. Reads only; the settings page writes the settings.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sql {
class Connection;
}

namespace app::storno {

inline constexpr std::array<std::string_view, 5> MODELS = {"tiers", "free", "flat", "costs", "custom"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> MODEL_LABELS{{
    {"tiers", "Gestaffelt nach Bearbeitungsstand"},
    {"free", "Kostenlos bis zum Versand"},
    {"flat", "Bearbeitungspauschale"},
    {"costs", "Tatsächliche Druckkosten"},
    {"custom", "Eigene Regeln (für Sonderfälle)"},
}};
inline constexpr std::array<int, 3> STAGES = {1, 2, 3};
inline constexpr std::array<std::pair<int, std::string_view>, 3> STAGE_TITLES{{
    {1, "Vor Fertigung"},
    {2, "Fertigung begonnen"},
    {3, "Fertigung abgeschlossen"},
}};
inline constexpr std::array<double, 3> DEFAULT_TIER_PERCENTS = {0.0, 50.0, 100.0};

// The default cancellation mail per address form ("du", "sie").
inline constexpr std::string_view DEFAULT_MAIL_TEXT_DU =
    "Hallo {Kunde},\n\ndein Auftrag {Auftrag} wurde wie gewünscht storniert.\n\n{Stand} {Ergebnis}";
inline constexpr std::string_view DEFAULT_MAIL_TEXT_SIE =
    "Guten Tag {Kunde},\n\nIhr Auftrag {Auftrag} wurde wie gewünscht storniert.\n\n{Stand} {Ergebnis}";
std::string_view DEFAULT_MAIL_TEXT(std::string_view address_form);

// A custom rule: from stage `stufe` on, `pct` percent of the goods value
// plus `amount` euros.
struct CustomRule {
  int stufe = 1;
  double pct = 0.0;
  double amount = 0.0;
  bool operator==(const CustomRule&) const = default;
};

struct Rule {
  std::string model = "tiers";
  std::array<double, 3> tiers = DEFAULT_TIER_PERCENTS;
  double flat_amount = 10.0;
  int flat_from = 1;
  double costs_extra = 0.0;
  std::vector<CustomRule> custom;
  bool operator==(const Rule&) const = default;
};

// The custom rules made from `data`: objects with a stage of STAGES (the
// first per stage wins), percent clamped to 0..100, amount not below 0, both
// rounded to two decimals, sorted by stage; everything else is dropped.
std::vector<CustomRule> normalize_custom_rules(const nlohmann::json& data);

// The rule from the six cancellation settings; unusable values fall back.
Rule get_rule(sql::Connection& db);

// The shop's own mail text (trimmed) when not empty, else the default of
// the address form.
std::string get_mail_text(sql::Connection& db, std::string_view address_form = "du");

}  // namespace app::storno
