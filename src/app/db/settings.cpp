// Setting keys, fixed tables and the typed accessors for lists, expense
// categories, shipping, day counts, pricing and switches.

#include "app/db/settings.h"

#include <cmath>

#include "app/db/connection.h"
#include "support/encoding.h"
#include "support/json.h"
#include "support/numbers.h"
#include "support/text.h"
#include "support/json_depth.h"

namespace app::settings {

// Reads rows of the settings table as typed values and looks up entries in the fixed tables. Every
// accessor goes to the database anew through db::get_setting or db::get_setting_float and falls
// back to a default or an empty result when nothing is stored. The expense categories build on
// list_setting, the day counts on whole_days, and get_pricing on margin_to_markup. The functions
// share no state and need no order of calls.
const LegalDoc* find_legal_doc(std::string_view key) {
  for (const LegalDoc& doc : LEGAL_DOCS)
    if (doc.key == key) return &doc;
  return nullptr;
}

bool is_http_printer_kind(std::string_view kind) {
  for (const auto& [k, label] : HTTP_PRINTER_KINDS)
    if (k == kind) return true;
  return false;
}

std::optional<SignatureLink> find_signature_link(std::string_view line, std::size_t from) {
  // The pattern has one way to match from each "[": the text runs to the
  // first "]", the address to the first white space or ")". So a single
  // forward scan per candidate start gives exactly the regular expression's
  // leftmost match.
  for (std::size_t start = line.find('[', from); start != std::string_view::npos; start = line.find('[', start + 1)) {
    const std::size_t close = line.find(']', start + 1);
    if (close == std::string_view::npos) return std::nullopt;  // no later "[" can match either
    if (close == start + 1) continue;                          // empty link text
    // The length test comes first because "]" may be the last byte of the line.
    if (close + 1 >= line.size() || line[close + 1] != '(') continue;
    const std::size_t url_begin = close + 2;
    std::string_view rest = line.substr(url_begin);
    std::size_t scheme = 0;
    if (rest.starts_with("http://"))
      scheme = 7;
    else if (rest.starts_with("https://"))
      scheme = 8;
    else
      continue;
    std::size_t pos = url_begin + scheme;
    const std::size_t body_begin = pos;
    bool closed = false;
    while (pos < line.size()) {
      if (line[pos] == ')') {
        closed = true;
        break;
      }
      std::size_t next = pos;
      // Decoding whole characters lets multi-byte white space end the address too. Bytes that
      // don't decode count as part of it, and the loop relies on `next` moving forward.
      const char32_t cp = support::encoding::next_code_point(line, next);
      if (cp != support::encoding::invalid_code_point && support::text::is_space(cp)) break;
      pos = next;
    }
    if (!closed || pos == body_begin) continue;
    SignatureLink link;
    link.begin = start;
    link.end = pos + 1;
    // Both views point into the caller's `line` and are valid only as long as its text is.
    link.text = line.substr(start + 1, close - start - 1);
    link.url = line.substr(url_begin, pos - url_begin);
    return link;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

std::vector<std::string> list_setting(sql::Connection& db, std::string_view key, std::string_view default_text) {
  const std::optional<std::string> text = db::get_setting(db, key, std::string(default_text));
  std::vector<std::string> out;
  if (!text) return out;  // a stored NULL reads as no lines
  for (std::string_view line : support::text::splitlines(*text)) {
    const std::string_view trimmed = support::text::strip(line);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> get_expense_categories(sql::Connection& db) {
  std::vector<std::string> categories = list_setting(db, EXPENSE_CATEGORIES_KEY, DEFAULT_EXPENSE_CATEGORIES);
  bool has_fee = false;
  for (const std::string& c : categories)
    if (c == STRIPE_FEE_CATEGORY) has_fee = true;
  if (!has_fee) return categories;
  // All copies of the fee category collapse into this one entry, and the others keep their order:
  // Material, Stripe-Gebühren, Strom, Stripe-Gebühren becomes Stripe-Gebühren, Material, Strom.
  std::vector<std::string> out{std::string(STRIPE_FEE_CATEGORY)};
  for (std::string& c : categories)
    if (c != STRIPE_FEE_CATEGORY) out.push_back(std::move(c));
  return out;
}

namespace {

using support::json::truthy;

// The name as text: texts as they are, "True"/"False", whole numbers in
// digits, reals in their shortest text, anything else as JSON.
std::string name_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return support::int_str(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return support::float_str(v.get<double>());
  return v.dump();
}

// The object member `key`, or null when the object has none.
nlohmann::json member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // Returns a copy; a missing member and a stored null look the same to the caller.
  return it == object.end() ? nlohmann::json() : *it;
}

}  // namespace

std::vector<ShippingProvider> get_shipping_providers(sql::Connection& db) {
  std::vector<ShippingProvider> out;
  const std::optional<std::string> text = db::get_setting(db, SHIPPING_OPTIONS_KEY);
  if (!text) return out;
  const nlohmann::json data = support::json::parse_or_discarded<nlohmann::json>(*text);
  if (!data.is_array()) return out;  // also the discarded value of invalid JSON
  for (const nlohmann::json& element : data) {
    if (!element.is_object()) continue;
    const nlohmann::json name = member(element, "name");
    // A provider without a usable name is dropped together with its methods.
    if (!truthy(name)) continue;
    ShippingProvider provider;
    provider.name = name_text(name);
    // The presence of "methods" decides, not its content: an empty array, or a value that is no
    // array, leaves the provider without methods and doesn't lead to the "Standard" entry below.
    if (element.contains("methods")) {
      const nlohmann::json& methods = element["methods"];
      if (methods.is_array()) {
        for (const nlohmann::json& entry : methods) {
          if (!entry.is_object()) continue;
          const nlohmann::json method_name = member(entry, "name");
          if (!truthy(method_name)) continue;
          provider.methods.push_back({name_text(method_name), member(entry, "price")});
        }
      }
    } else {
      // Here the price sits on the provider itself: {"name": "X", "price": 5} becomes X with the
      // single method "Standard" at 5.
      provider.methods.push_back({"Standard", member(element, "price")});
    }
    out.push_back(std::move(provider));
  }
  return out;
}

namespace {

// Shared by all day counts. Negative numbers and zero pass through, as only values that can't
// become a whole number are replaced.
std::int64_t whole_days(sql::Connection& db, std::string_view key, std::int64_t fallback) {
  const std::optional<double> value = db::get_setting_float(db, key, static_cast<double>(fallback));
  // Infinity and not-a-number must be gone before the cast at the end, which is undefined for a
  // double that doesn't fit the integer type.
  if (!value || !std::isfinite(*value)) return fallback;
  // Cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2.
  const double truncated = std::trunc(*value);
  // Beyond the range of whole numbers there is nothing sensible to count.
  if (truncated >= 9.2e18 || truncated <= -9.2e18) return fallback;
  return static_cast<std::int64_t>(truncated);
}

}  // namespace

std::int64_t get_offer_validity_days(sql::Connection& db) {
  return whole_days(db, OFFER_VALIDITY_DAYS_KEY, DEFAULT_OFFER_VALIDITY_DAYS);
}
std::int64_t get_shipping_days(sql::Connection& db) {
  return whole_days(db, SHIPPING_DAYS_KEY, DEFAULT_SHIPPING_DAYS);
}
std::int64_t get_min_production_days(sql::Connection& db) {
  return whole_days(db, MIN_PRODUCTION_DAYS_KEY, DEFAULT_MIN_PRODUCTION_DAYS);
}
std::int64_t get_standard_delivery_days_min(sql::Connection& db) {
  return whole_days(db, STANDARD_DELIVERY_DAYS_MIN_KEY, DEFAULT_STANDARD_DELIVERY_DAYS_MIN);
}
std::int64_t get_standard_delivery_days_max(sql::Connection& db) {
  return whole_days(db, STANDARD_DELIVERY_DAYS_MAX_KEY, DEFAULT_STANDARD_DELIVERY_DAYS_MAX);
}

double get_workday_hours(sql::Connection& db) {
  // The default is given twice: to get_setting_float, and again for an empty optional coming back
  // from it.
  return db::get_setting_float(db, WORKDAY_HOURS_KEY, DEFAULT_WORKDAY_HOURS).value_or(DEFAULT_WORKDAY_HOURS);
}

std::optional<double> margin_to_markup(std::optional<double> margin) {
  // At 100 the divisor below would be zero, and above it the sign would flip.
  if (!margin || *margin >= 100.0) return std::nullopt;
  // Dividing first, then multiplying: 40 gives 66.66666666666666.
  const double quotient = *margin / (100.0 - *margin);
  return quotient * 100.0;
}

std::optional<double> markup_to_margin(std::optional<double> markup) {
  // Only -100 makes the divisor zero. As an example, a markup of 25 gives 25 / 125, a margin of
  // 20.
  if (!markup || *markup == -100.0) return std::nullopt;
  const double quotient = *markup / (100.0 + *markup);
  return quotient * 100.0;
}

Pricing get_pricing(sql::Connection& db) {
  Pricing p;
  const std::optional<std::string> stored = db::get_setting(db, PRICING_MODE_KEY);
  // The comparison is exact, so any other spelling, like a missing value, selects the default
  // mode.
  p.mode = (stored && (*stored == "aufschlag" || *stored == "marge")) ? *stored : std::string(DEFAULT_PRICING_MODE);
  // Expresses the same default in the unit of the mode: a margin of 40 is a markup of about 66.67.
  // The dereference needs DEFAULT_MARGIN_PERCENT to stay below 100, since margin_to_markup returns
  // nullopt from there on.
  const double fallback = p.mode == "marge" ? DEFAULT_MARGIN_PERCENT : *margin_to_markup(DEFAULT_MARGIN_PERCENT);
  // One stored number serves both modes, so switching the mode alone changes its meaning.
  p.percent = db::get_setting_float(db, PRICING_PERCENT_KEY, fallback).value_or(fallback);
  // Callers get a markup in either mode: "marge" with 20 gives 25. It is empty when the stored
  // margin is 100 or more.
  p.markup = p.mode == "aufschlag" ? std::optional<double>(p.percent) : margin_to_markup(p.percent);
  return p;
}

bool _get_bool_setting(sql::Connection& db, std::string_view key, bool default_value) {
  const std::optional<std::string> stored = db::get_setting(db, key);
  if (!stored) return default_value;
  // Other text, such as "true", means off even when `default_value` is true.
  return *stored == "1";
}

}  // namespace app::settings
