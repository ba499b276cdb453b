#pragma once
// Small text helpers shared by the 3MF modules (not part of their interface):
// code-point strings, case-insensitive matching of ASCII patterns (with the
// Unicode letters that fold to ASCII ones), and JSON truthiness.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace app::print_data::util {

// UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);
// Number of code points.
std::size_t char_count(std::string_view text);
// The first `n` code points.
std::string first_chars(std::string_view text, std::size_t n);

// Whether code point `c` matches the ASCII pattern character `p` with letter
// case ignored: ASCII case, and besides U+0130/U+0131 for
// "i", U+212A (Kelvin) for "k" and U+017F (long s) for "s".
bool ci_char(char32_t c, char p);
// `text` (code points from `pos`) starts with `literal` under ci_char; on a
// match `pos` moves past it.
bool ci_literal(std::u32string_view text, std::size_t& pos, std::string_view literal);
// The whole `text` equals `literal` under ci_char.
bool ci_equals(std::u32string_view text, std::string_view literal);
// `text` ends with `literal` under ci_char.
bool ci_ends_with(std::u32string_view text, std::string_view literal);
// Unicode decimal digit (general category Nd).
bool is_decimal_digit(char32_t c);

// The truth value of a parsed JSON value.
using support::json::truthy;
// A parsed JSON value as text (support::json::str; containers written as JSON text).
inline std::string json_text(const support::json::Value& v) {
  return support::json::str(v);
}
// The value as text when it is a JSON string, otherwise nullopt.
std::optional<std::string> text_or_null(const support::json::Value& v);

}  // namespace app::print_data::util
