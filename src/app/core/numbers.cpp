#include "app/core/numbers.h"

#include <algorithm>
#include <cmath>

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

// "%.2f" with a comma between groups of three integer digits, then the two
// separators swapped: "-1234.567" -> "-1.234,57".
std::string money(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  const std::string fixed = support::format_fixed(x, 2);
  std::string_view digits = fixed;
  std::string out;
  if (!digits.empty() && digits.front() == '-') {
    out += '-';
    digits.remove_prefix(1);
  }
  const auto point = digits.find('.');
  const std::string_view integer = digits.substr(0, point);
  for (size_t i = 0; i < integer.size(); ++i) {
    if (i > 0 && (integer.size() - i) % 3 == 0) out += '.';
    out += integer[i];
  }
  if (point != std::string_view::npos) {
    out += ',';
    out += digits.substr(point + 1);
  }
  return out;
}

}  // namespace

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

}  // namespace app::numbers
