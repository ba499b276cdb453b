/*
 * Turns dates, order numbers, CSV cells and tax identifiers into the text that is shown. ISO text
 * is rearranged by position, while moments in time go through support::format_local. The numeric
 * and template overloads of csv_safe first make text and then call the string_view overload, which
 * alone decides about the apostrophe; tax_id_label for template values likewise relies on its text
 * overload.
 */
#include "app/core/formatting.h"

#include <unicode/uchar.h>

#include <cmath>

#include "support/encoding.h"
#include "support/iso_date.h"
#include "support/local_time.h"
#include "support/numbers.h"
#include "support/text.h"

namespace app::formatting {

namespace {

constexpr const char* DATE = "%d.%m.%Y";

// Goes by the Unicode category, so Arabic-Indic digits count while a superscript two does not.
bool is_decimal_digit(char32_t cp) {
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

// The whole text matches "[+-][\d\s()/.,-]*" (Unicode digits and white space).
bool number_like(std::string_view text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  // The sign is a single byte, so decoding starts cleanly at 1. A lone "-" skips the loop and
  // counts as number-like; "+49 (0)30/123" passes, "-1+2" fails at the second sign.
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
    // Decodes on a copy, so that pos stays on the first character that is no white space: in "DE
    // 123" it ends at 3, on the "1".
    size_t next = pos;
    const char32_t cp = support::encoding::next_code_point(text, next);
    if (cp == support::encoding::invalid_code_point || !support::text::is_space(cp)) break;
    pos = next;
  }
  return pos < text.size() && ascii_alnum(text[pos]);
}

}  // namespace

std::string german_date(std::string_view iso) {
  // The length is tested first because substr throws when its start lies past the end. Only the
  // first ten characters are checked, and whatever follows them is dropped.
  if (iso.size() < 10 || !support::is_iso_day(iso.substr(0, 10))) return std::string(iso);
  std::string shown;
  shown.append(iso.substr(8, 2)).append(".").append(iso.substr(5, 2)).append(".").append(iso.substr(0, 4));
  return shown;
}

std::string german_date(const std::tm& tm) {
  char buffer[64];
  // strftime returns the number of characters written without the terminator, which is just the
  // length the string needs.
  return std::string(buffer, std::strftime(buffer, sizeof buffer, DATE, &tm));
}

std::string local_date(std::chrono::system_clock::time_point when) {
  return support::format_local(when, DATE);
}

std::string local_date_time(std::chrono::system_clock::time_point when) {
  return support::format_local(when, "%d.%m.%Y %H:%M");
}

std::string local_date_time_seconds(std::chrono::system_clock::time_point when) {
  return support::format_local(when, "%d.%m.%Y %H:%M:%S");
}

std::string order_label(const sql::Value& order_number) {
  std::int64_t n = 0;
  if (order_number.is_int()) {
    n = order_number.as_int();
  } else if (order_number.is_double()) {
    const double d = std::trunc(order_number.as_double());
    // Casting a double outside the 64-bit range is undefined, so the limits sit just inside 2^63.
    // NaN, infinities and larger values leave n at 0.
    if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) n = static_cast<std::int64_t>(d);
  } else if (order_number.is_text()) {
    n = support::parse_int(order_number.as_text()).value_or(0);
  }
  // Written by hand: a page labels thousands of parts, and a formatted print
  // per label costs more than the rest of it. A negative number pads its
  // digits after the sign, as printf's "%04lld" does.
  const std::string digits = support::int_str(n);
  // The sign counts toward the width of four: -7 gives the digits "-7", so two zeros go between
  // "A--" and "7".
  const std::size_t sign = n < 0 ? 1 : 0;
  std::string label = "A-";
  label.append(digits, 0, sign);
  // Without the test the unsigned subtraction would wrap for five digits or more.
  if (digits.size() < 4) label.append(4 - digits.size(), '0');
  label.append(digits, sign);
  return label;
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
  // The temporary string lives until the whole expression ends, and the callee returns its own
  // copy, so the view stays valid.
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
  // Stripped before the test, because vat_id looks for its two letters at the very start.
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
