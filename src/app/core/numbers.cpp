#include "app/core/numbers.h"

#include <charconv>

#include <algorithm>
#include <cmath>

#include "app/core/money.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::numbers {

namespace {

// Optional sign, digits with an optional point (or a point and digits),
// optional exponent: nothing else.
bool plain_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Integer digits with a thousands point between groups of three: "1234567"
// -> "1.234.567".
std::string grouped(std::string_view integer) {
  std::string out;
  for (size_t i = 0; i < integer.size(); ++i) {
    if (i > 0 && (integer.size() - i) % 3 == 0) out += '.';
    out += integer[i];
  }
  return out;
}

// "%.2f" with a comma between groups of three integer digits, then the two
// separators swapped: "-1234.567" -> "-1.234,57".
std::string money(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Correctly rounded like "%.2f" (ties to even on the exact binary value),
  // without the cost of printf on every amount of a long list.
  char fixed[400];
  const auto written = std::to_chars(fixed, fixed + sizeof fixed, x, std::chars_format::fixed, 2);
  std::string_view digits(fixed, static_cast<std::size_t>(written.ptr - fixed));
  std::string out;
  if (!digits.empty() && digits.front() == '-') {
    out += '-';
    digits.remove_prefix(1);
  }
  const auto point = digits.find('.');
  out += grouped(digits.substr(0, point));
  if (point != std::string_view::npos) {
    out += ',';
    out += digits.substr(point + 1);
  }
  return out;
}

// The decimals of a plain decimal text (sign, digits, point, exponent) as
// its digits stand: "12.340" has 2, "1.5e1" has 0, "1e-320" has 320.
long long decimals_of(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool any_nonzero = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (s[i] != '0') any_nonzero = true;
  long long fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    long long last_nonzero = 0;
    for (long long position = 1; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++position) {
      if (s[i] != '0') {
        last_nonzero = position;
        any_nonzero = true;
      }
    }
    fraction = last_nonzero;
  }
  if (!any_nonzero) return 0;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Saturated: an exponent of a thousand digits is no smaller a fault.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) exponent = std::min(exponent * 10 + (s[i] - '0'), 100000LL);
    if (negative) exponent = -exponent;
  }
  return std::max(0LL, fraction - exponent);
}

using MoneyOutcome = support::Outcome<std::optional<double>>;

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Text written with German thousands points ("1.234", "1.234.567,89",
// "-10.000,5") or with both marks ("1,234.56"): a person meant thousands.
bool thousands_points(std::string_view s) {
  if (s.find(',') != std::string_view::npos && s.find('.') != std::string_view::npos &&
      std::all_of(s.begin(), s.end(), [](char c) { return digit(c) || c == '.' || c == ',' || c == '+' || c == '-'; }))
    return true;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t lead = 0;
  const std::size_t first = i;
  while (i < s.size() && digit(s[i])) ++i, ++lead;
  // "0.035" is a small number written with a point: nobody groups
  // thousands behind a leading zero.
  if (lead == 0 || lead > 3 || s[first] == '0') return false;
  std::size_t groups = 0;
  while (i + 3 < s.size() && s[i] == '.' && digit(s[i + 1]) && digit(s[i + 2]) && digit(s[i + 3]) &&
         (i + 4 == s.size() || !digit(s[i + 4]))) {
    i += 4;
    ++groups;
  }
  if (groups == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != ',') return false;
  ++i;
  while (i < s.size() && digit(s[i])) ++i;
  return i == s.size();
}

// Plain decimal text whose value lies beyond the range of a double ("1e309").
bool beyond_doubles(std::string text) {
  for (char& c : text)
    if (c == ',') c = '.';
  return plain_decimal(text) && !read_form_number(text);
}

// The bounds of one amount: the sign, then the size.
support::Outcome<> within_bounds(double euros, const MoneyRule& rule) {
  if (euros < 0 && !rule.deduction) return support::Outcome<>::refused(std::string(MONEY_NEGATIVE_MESSAGE));
  if (!within_money_bounds(euros)) return support::Outcome<>::refused(std::string(MONEY_TOO_LARGE_MESSAGE));
  return support::Outcome<>::ok({});
}

// Whether a line amount comes to whole cents, up to the error a product of
// two doubles carries.
bool whole_cents(double euros) {
  const double scaled = euros * 100.0;
  return std::abs(scaled - std::round(scaled)) <= 1e-6;
}

// The decimals of typed text as its digits stand, a decimal comma read as a point.
long long typed_decimals(std::string text) {
  for (char& c : text)
    if (c == ',') c = '.';
  return decimals_of(text);
}

// Whether typed text reads as a number; refused with why it is no amount.
support::Outcome<> readable_money(const std::string& text, const MoneyRule& rule) {
  using Read = support::Outcome<>;
  if (thousands_points(text)) return Read::refused(std::string(THOUSANDS_POINT_MESSAGE));
  if (read_form_number(text)) return Read::ok({});
  if (beyond_doubles(text)) return Read::refused(std::string(MONEY_TOO_LARGE_MESSAGE));
  return Read::refused(std::string(rule.unreadable ? rule.unreadable : MONEY_UNREADABLE_MESSAGE));
}

}  // namespace

support::Outcome<std::optional<double>> read_number_field(std::optional<std::string_view> value,
                                                          const char* unreadable) {
  const std::string text(support::text::strip(value.value_or("")));
  if (text.empty()) return MoneyOutcome::ok(std::nullopt);
  if (const std::optional<double> number = read_form_number(text))
    return MoneyOutcome::ok(*number == 0 ? 0.0 : *number);
  if (thousands_points(text)) return MoneyOutcome::refused(std::string(THOUSANDS_POINT_MESSAGE));
  if (beyond_doubles(text)) return MoneyOutcome::refused(std::string(NUMBER_TOO_LARGE_MESSAGE));
  return MoneyOutcome::refused(std::string(unreadable ? unreadable : NUMBER_UNREADABLE_MESSAGE));
}

// The typed text of an amount without blanks at both ends and without a
// euro sign after the number ("12,50 €"), which says no more than the field.
std::string amount_text(std::optional<std::string_view> value) {
  std::string_view text = support::text::strip(value.value_or(""));
  static constexpr std::string_view euro = "\u20ac";
  if (text.size() > euro.size() && text.substr(text.size() - euro.size()) == euro)
    text = support::text::strip(text.substr(0, text.size() - euro.size()));
  return std::string(text);
}

namespace {

// A typed amount with at most `decimals` decimals (more are refused with
// `too_fine`) within the rule's bounds, as the number it reads as; nothing
// typed is none.
MoneyOutcome read_amount(std::optional<std::string_view> value, const MoneyRule& rule, long long decimals,
                         const char* too_fine) {
  const std::string text = amount_text(value);
  if (text.empty()) return MoneyOutcome::ok(std::nullopt);
  if (const auto readable = readable_money(text, rule); !readable) return MoneyOutcome::refused(readable.errors());
  const std::optional<double> number = read_form_number(text);
  if (typed_decimals(text) > decimals) return MoneyOutcome::refused(std::string(too_fine));
  if (const auto bounded = within_bounds(*number, rule); !bounded) return MoneyOutcome::refused(bounded.errors());
  return MoneyOutcome::ok(*number == 0 ? 0.0 : *number);
}

}  // namespace

support::Outcome<std::optional<Cents>> read_money(std::optional<std::string_view> value, MoneyRule rule) {
  using Read = support::Outcome<std::optional<Cents>>;
  const MoneyOutcome read = read_amount(value, rule, 2, MONEY_DECIMALS_MESSAGE);
  if (!read) return Read::refused(read.errors());
  if (!read.value()) return Read::ok(std::nullopt);
  // At most two decimals within the bounds: the cents are exact, and -0 is
  // no amount of its own.
  return Read::ok(Cents::from_real(*read.value()));
}

MoneyOutcome read_cost(std::optional<std::string_view> value, MoneyRule rule) {
  return read_amount(value, rule, COST_DECIMALS, COST_DECIMALS_MESSAGE);
}

MoneyOutcome read_piece_price(std::optional<std::string_view> value, std::optional<double> quantity, MoneyRule rule) {
  if (!quantity || *quantity == 1) {
    const auto read = read_money(value, rule);
    if (!read) return MoneyOutcome::refused(read.errors());
    return MoneyOutcome::ok(read.value() ? std::optional<double>(read.value()->to_real()) : std::nullopt);
  }
  const std::string text = amount_text(value);
  if (text.empty()) return MoneyOutcome::ok(std::nullopt);
  if (const auto readable = readable_money(text, rule); !readable) return MoneyOutcome::refused(readable.errors());
  const std::optional<double> number = read_form_number(text);
  if (const auto bounded = within_bounds(*number, rule); !bounded) return MoneyOutcome::refused(bounded.errors());
  const double line = *number * *quantity;
  if (const auto bounded = within_bounds(line, rule); !bounded) return MoneyOutcome::refused(bounded.errors());
  if (typed_decimals(text) > 2 && !whole_cents(line)) return MoneyOutcome::refused(std::string(MONEY_DECIMALS_MESSAGE));
  return MoneyOutcome::ok(*number == 0 ? 0.0 : *number);
}

bool within_money_bounds(double euros) {
  return std::isfinite(euros) && std::abs(euros) <= MONEY_MAX;
}

double round_cents(double euros) {
  // Beyond 1e13 euros a double has no cents left to round.
  if (!std::isfinite(euros) || std::abs(euros) >= 1e13) return euros;
  return Cents::from_real(euros).to_real();
}

std::optional<double> read_form_number(std::optional<std::string_view> value) {
  std::string text(support::text::strip(value.value_or("")));
  for (char& c : text)
    if (c == ',') c = '.';
  if (text.empty() || !plain_decimal(text)) return std::nullopt;
  const std::optional<double> number = support::parse_float(text);
  // An exponent beyond the range of doubles reads as infinity: no number.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::optional<double> read_german_decimal(std::string_view text) {
  const bool comma = text.find(',') != std::string_view::npos;
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (comma && c == '.') continue;
    plain += comma && c == ',' ? '.' : c;
  }
  const bool decimal = !plain.empty() && std::all_of(plain.begin(), plain.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  });
  if (!decimal) return std::nullopt;
  return support::parse_float(plain);
}

std::string format_money_de(double value) {
  // An empty value (negative zero included) shows as zero.
  return money(value == 0.0 ? 0.0 : value);
}

std::string format_money_de(Cents value) {
  return money(value.to_real());
}

std::optional<std::string> format_money_de(std::string_view text) {
  if (text.empty()) return money(0.0);
  const auto parsed = support::parse_float(text);
  if (!parsed) return std::nullopt;
  return money(*parsed);
}

jinja::Value format_money_de(const jinja::Value& value) {
  if (!value.truthy()) return jinja::Value(money(0.0));
  switch (value.kind()) {
    case jinja::Value::Kind::Bool:
    case jinja::Value::Kind::Int:
    case jinja::Value::Kind::Float:
      return jinja::Value(money(value.to_double()));
    case jinja::Value::Kind::String: {
      auto text = format_money_de(std::string_view(value.str()));
      if (text) return jinja::Value(std::move(*text));
      return value;
    }
    default:
      return value;
  }
}

std::string format_euro_de(double value) {
  return format_money_de(value) + " €";
}

std::string format_euro_de(Cents value) {
  return format_money_de(value) + " €";
}

std::string format_money_field(double value) {
  if (!std::isfinite(value)) return money(value);
  std::string text = money(Cents::from_real(value).to_real());
  text.erase(std::remove(text.begin(), text.end(), '.'), text.end());
  return text;
}

std::string format_money_field(Cents value) {
  return format_money_field(value.to_real());
}

namespace {

// A value for a form field: none gives the empty text, a text (as typed)
// comes back unchanged, a number goes through `format`.
template <class Format>
jinja::Value field_value(const jinja::Value& value, Format format) {
  switch (value.kind()) {
    case jinja::Value::Kind::Bool:
    case jinja::Value::Kind::Int:
    case jinja::Value::Kind::Float:
      return jinja::Value(format(value.to_double()));
    case jinja::Value::Kind::String:
      return value;
    case jinja::Value::Kind::None:
    case jinja::Value::Kind::Undefined:
      return jinja::Value(std::string());
    default:
      return value;
  }
}

}  // namespace

jinja::Value format_money_field(const jinja::Value& value) {
  return field_value(value, [](double v) { return format_money_field(v); });
}

std::string format_rate_field(double value) {
  std::string text = format_number_de(value, 4);
  if (!std::isfinite(value)) return text;
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return text + ",00";
  if (text.size() - comma < 3) text.append(3 - (text.size() - comma), '0');
  return text;
}

jinja::Value format_rate_field(const jinja::Value& value) {
  return field_value(value, [](double v) { return format_rate_field(v); });
}

std::string format_number_de(double value, int decimals) {
  if (!std::isfinite(value)) return money(value);
  decimals = std::clamp(decimals, 0, 10);
  char fixed[400];
  const auto written = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed, decimals);
  std::string text(fixed, written.ptr);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

jinja::Value format_number_de(const jinja::Value& value, int decimals) {
  return field_value(value, [decimals](double v) { return format_number_de(v, decimals); });
}

std::string format_cost_de(double value) {
  const std::string field = format_rate_field(value);
  if (!std::isfinite(value)) return field;
  const std::size_t comma = field.find(',');
  const std::size_t start = !field.empty() && field.front() == '-' ? 1 : 0;
  return field.substr(0, start) + grouped(std::string_view(field).substr(start, comma - start)) + field.substr(comma);
}

jinja::Value format_cost_de(const jinja::Value& value) {
  return field_value(value, [](double v) { return format_cost_de(v); });
}

std::string format_percent_de(double value) {
  return format_number_de(value, 2);
}

jinja::Value format_percent_de(const jinja::Value& value) {
  return field_value(value, [](double v) { return format_percent_de(v); });
}

}  // namespace app::numbers
