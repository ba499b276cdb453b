/*
 * Converts text between UTF-8 and code points, counts and cuts it by code point, and matches ASCII
 * patterns with case ignored. The UTF-8 loops advance through next_code_point, which moves `pos`.
 * ci_equals and ci_ends_with rest on ci_literal, which compares one character at a time with
 * ci_char.
 */
#include "app/print_data/util.h"

#include <unicode/uchar.h>

#include "support/encoding.h"
#include "support/numbers.h"

namespace app::print_data::util {

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, as a code point takes at least one byte.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = support::encoding::next_code_point(text, pos);
    if (cp == support::encoding::invalid_code_point) cp = 0xFFFD;
    out.push_back(cp);
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) support::encoding::append_utf8(out, cp);
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The result is ignored, so invalid input counts as well, in step with to_u32.
    support::encoding::next_code_point(text, pos);
    ++n;
  }
  return n;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Stops only between code points, so no character is split; a shorter text comes back whole.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) support::encoding::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

namespace {
char ascii_lower(char32_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}
}  // namespace

bool ci_char(char32_t c, char p) {
  const char lp = ascii_lower(static_cast<unsigned char>(p));
  // The range check must come first: ascii_lower narrows to char, and U+0161 would otherwise pass
  // for "a".
  if (c < 0x80) return ascii_lower(c) == lp;
  switch (c) {
    case 0x130:
    case 0x131:
      return lp == 'i';
    case 0x212A:
      return lp == 'k';
    case 0x17F:
      return lp == 's';
    default:
      return false;
  }
}

bool ci_literal(std::u32string_view text, std::size_t& pos, std::string_view literal) {
  // The min keeps the unsigned subtraction from wrapping when `pos` lies past the end.
  if (text.size() - std::min(pos, text.size()) < literal.size()) return false;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    // A mismatch returns before `pos` is changed, so the caller can try another literal at the
    // same place.
    if (!ci_char(text[pos + i], literal[i])) return false;
  }
  pos += literal.size();
  return true;
}

bool ci_equals(std::u32string_view text, std::string_view literal) {
  std::size_t pos = 0;
  return ci_literal(text, pos, literal) && pos == text.size();
}

bool ci_ends_with(std::u32string_view text, std::string_view literal) {
  // Without this check the subtraction below would wrap for a text shorter than the literal.
  if (text.size() < literal.size()) return false;
  std::size_t pos = text.size() - literal.size();
  return ci_literal(text, pos, literal);
}

bool is_decimal_digit(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

std::optional<std::string> text_or_null(const support::json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace app::print_data::util
