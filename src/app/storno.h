#pragma once
// Cancellation fees: the five fee models, the three stages of work, the
// rule record read from the settings, the custom rules, the fee of a stage,
// and the texts that state a fee and the outcome of a cancellation (the rule
// line of a stage, the notice of a correction invoice, the cancellation
// mail). Reads only and caches nothing; the settings page writes the
// settings.
//
// Amounts are euro doubles. Every rounding to cents is the exact value of
// the double rounded half to even (16.665 gives 16.66;
// `Cents::from_real_half_even`), and amounts are compared with the
// tolerance EPS.

#include <array>
#include <cstdint>
#include <map>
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

inline constexpr std::string_view MODEL_KEY = "cancel_model";
inline constexpr std::string_view TIERS_KEY = "cancel_fee_tiers";
inline constexpr std::string_view FLAT_AMOUNT_KEY = "cancel_flat_amount";
inline constexpr std::string_view FLAT_FROM_KEY = "cancel_flat_from";
inline constexpr std::string_view COSTS_EXTRA_KEY = "cancel_costs_extra";
inline constexpr std::string_view CUSTOM_RULES_KEY = "cancel_custom_rules";
inline constexpr std::string_view MAIL_TEXT_KEY = "cancel_mail_text";

// The tolerance in euros with which amounts are compared.
inline constexpr double EPS = 0.005;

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
inline constexpr std::array<std::pair<int, std::string_view>, 3> STAGE_AFTER{{
    {1, "vor Fertigungsbeginn"},
    {2, "nach Fertigungsbeginn"},
    {3, "nach Fertigstellung"},
}};
inline constexpr std::array<std::pair<int, std::string_view>, 3> STAGE_FROM{{
    {1, "ab Bezahlung"},
    {2, "ab Fertigungsbeginn"},
    {3, "ab Fertigstellung"},
}};
// The phrase of `stufe` in one of the stage tables; a stage outside 1 to 3
// throws std::invalid_argument (the callers pass STAGES only).
std::string_view stage_phrase(const std::array<std::pair<int, std::string_view>, 3>& table, int stufe);
bool is_stage(long long stufe);

inline constexpr std::array<double, 3> DEFAULT_TIER_PERCENTS = {0.0, 50.0, 100.0};

// The default cancellation mail per address form ("du", "sie").
inline constexpr std::string_view DEFAULT_MAIL_TEXT_DU =
    "Hallo {Kunde},\n\ndein Auftrag {Auftrag} wurde wie gewünscht storniert.\n\n{Stand} {Ergebnis}";
inline constexpr std::string_view DEFAULT_MAIL_TEXT_SIE =
    "Guten Tag {Kunde},\n\nIhr Auftrag {Auftrag} wurde wie gewünscht storniert.\n\n{Stand} {Ergebnis}";
std::string_view DEFAULT_MAIL_TEXT(std::string_view address_form);
// The placeholders of a mail text, in the order they are filled.
inline constexpr std::array<std::string_view, 4> PLACEHOLDERS = {"Kunde", "Auftrag", "Stand", "Ergebnis"};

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

// A number, or a text holding a decimal number with a point (blanks, sign
// and exponent allowed, no comma); anything else, NaN and infinite values
// give `default_value`.
double stored_number(const nlohmann::json* value, double default_value);
double stored_number(const nlohmann::json& value, double default_value);

namespace detail {
// At most six significant digits, a decimal comma: 12,5 · 33,3333 · 100.
std::string _percent(double value);
}  // namespace detail

// The custom rules made from `data`: objects with a stage of STAGES (the
// first per stage wins), percent clamped to 0..100, amount not below 0, both
// rounded to two decimals, sorted by stage; everything else is dropped.
std::vector<CustomRule> normalize_custom_rules(const nlohmann::json& data);

// The rule from the six cancellation settings; unusable values fall back.
Rule get_rule(sql::Connection& db);
// "cancel_model" when it is exactly a word of MODELS, else "tiers".
std::string get_model(sql::Connection& db);
// The three stage percentages (clamped to 0..100), else the defaults.
std::array<double, 3> get_tier_percents(sql::Connection& db);
// The stored custom rules, normalised; none when missing or broken.
std::vector<CustomRule> get_custom_rules(sql::Connection& db);

// Material, electricity and machine costs of the order's parts (each part
// once, whatever its quantity), rounded to cents.
double order_print_costs(sql::Connection& db, std::int64_t order_id);
// The invoice amount less the shipping (missing counts as 0), not below 0,
// rounded to cents.
double goods_value(std::optional<double> invoice_amount, std::optional<double> shipping_cost);

// The fee of the stage by the rule's model, not below 0, rounded to cents,
// not capped at the goods value.
double raw_fee(const Rule& rule, int stufe, double goods, double costs);
// raw_fee capped at the goods value.
double fee(const Rule& rule, int stufe, double goods, double costs);
// The stage's percentage: tiers always, custom when its rule has a
// percentage other than 0; none otherwise.
std::optional<double> stage_percent(const Rule& rule, int stufe);

// The one-line description of the rule at a stage.
std::string rule_text(const Rule& rule, int stufe, double costs);
// The notice of an older cancellation that stored only its stage and
// percentage; none for a stage outside 1 to 3 or without percentage.
std::optional<std::string> legacy_notice(std::optional<long long> stufe, std::optional<double> prozent,
                                         std::string_view legal_reference);
// The notice of a cancellation correction invoice: the rule text, the legal
// reference, the cap at the goods value and a fee changed by hand.
std::string credit_note_notice(const Rule& rule, int stufe, double costs, double goods, double rule_fee_amount,
                               double retained, std::string_view legal_reference);

// The word table of the cancellation texts, keyed by the du/ich forms:
// dir, du, deiner, hast, findest (by `sie`); erstatte, berechne,
// erstatte_nur, verzichte (by `wir`).
using Words = std::map<std::string, std::string, std::less<>>;
Words mail_words(bool sie = false, bool wir = false);
// How far production had got when the customer cancelled.
std::string stand_sentence(int stufe, const Words& w);
// What the shop keeps and pays back, in one to three sentences.
std::string result_sentences(int stufe, double retained, double refund, double rule_fee_amount, double goods,
                             double shipping, std::string_view legal_reference, const Words& w,
                             bool with_attachment = true);

// A value put into a mail text: plain text is escaped, an HTML-safe one
// goes in unchanged.
struct MailValue {
  std::string text;
  bool html_safe = false;
};
// The mail text escaped for HTML, its placeholders filled in the order of
// PLACEHOLDERS (a missing value gives an empty text), line breaks as <br>,
// then "<br><br>" and the signature as it is. The result is HTML.
std::string render_mail_html(std::string_view text, const std::map<std::string, MailValue, std::less<>>& values,
                             std::string_view signature_html);

// The shop's own mail text (trimmed) when not empty, else the default of
// the address form.
std::string get_mail_text(sql::Connection& db, std::string_view address_form = "du");

}  // namespace app::storno
