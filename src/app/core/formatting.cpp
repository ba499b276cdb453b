#include "app/core/formatting.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "support/encoding.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::formatting {

namespace {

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

bool is_decimal_digit(char32_t cp) {
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

// The whole text matches "[+-][\d\s()/.,-]*" (Unicode digits and white space).
bool number_like(std::string_view text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  size_t pos = 1;
  while (pos < text.size()) {
    const char32_t cp = support::encoding::next_code_point(text, pos);
    if (cp == support::encoding::invalid_code_point) return false;
    const bool allowed = cp == '(' || cp == ')' || cp == '/' || cp == '.' || cp == ',' || cp == '-' ||
                         is_decimal_digit(cp) || support::text::is_space(cp);
    if (!allowed) return false;
  }
  return true;
}

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool ascii_alnum(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9');
}

// "^[A-Za-z]{2}\s*[0-9A-Za-z]" at the start of the text.
bool vat_id(std::string_view text) {
  if (text.size() < 3 || !ascii_letter(text[0]) || !ascii_letter(text[1])) return false;
  size_t pos = 2;
  while (pos < text.size()) {
    size_t next = pos;
    const char32_t cp = support::encoding::next_code_point(text, next);
    if (cp == support::encoding::invalid_code_point || !support::text::is_space(cp)) break;
    pos = next;
  }
  return pos < text.size() && ascii_alnum(text[pos]);
}

}  // namespace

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

std::optional<double> parse_decimal_de(std::string_view text) {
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

std::string csv_safe(std::string_view text) {
  if (text.empty()) return {};
  const char first = text.front();
  if (first == '=' || first == '@' || first == '\t' || first == '\r') return "'" + std::string(text);
  if ((first == '+' || first == '-') && !number_like(text)) return "'" + std::string(text);
  return std::string(text);
}

std::string csv_safe(std::nullopt_t) {
  return {};
}
std::string csv_safe(double value) {
  return csv_safe(std::string_view(support::float_str(value)));
}
std::string csv_safe(std::int64_t value) {
  return csv_safe(std::string_view(support::int_str(value)));
}

std::string csv_safe(const jinja::Value& value) {
  if (value.is_none()) return {};
  return csv_safe(std::string_view(value.to_string()));
}

std::string tax_id_label(std::string_view value) {
  const std::string_view stripped = support::text::strip(value);
  if (stripped.empty()) return {};
  return (vat_id(stripped) ? "USt-IdNr. " : "St.-Nr. ") + std::string(stripped);
}

jinja::Value tax_id_label(const jinja::Value& value) {
  if (!value.truthy()) return jinja::Value(std::string());
  if (value.is_string()) return jinja::Value(tax_id_label(std::string_view(value.str())));
  return jinja::Value(tax_id_label(std::string_view(value.to_string())));
}

}  // namespace app::formatting
