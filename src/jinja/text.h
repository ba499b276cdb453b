// Unicode text helpers with Python's str semantics (code points, full case
// mapping, Unicode white space). Strings are UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.h"

namespace jinja::text {

// Decodes the code point at s[i] and advances i past it. Invalid bytes
// decode as themselves, one at a time.
char32_t next_code_point(std::string_view s, size_t& i);
// Number of code points.
size_t length(std::string_view s);
// Code points of s.
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
// Byte offset of code point index i (clamped to s.size()).
size_t offset_of(std::string_view s, size_t index);

bool is_space(char32_t cp);
bool is_ascii(std::string_view s);
// Whether the character at s[i] is white space, as str.split() tells it;
// len receives its length in bytes. ASCII is told without decoding.
inline bool space_at(std::string_view s, size_t i, size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
  }
  size_t j = i;
  const bool space = is_space(next_code_point(s, j));
  len = j - i;
  return space;
}
// Calls `word(begin, end)` for the byte range of each word between white
// space (as str.split() without separator finds them), in order.
template <typename Word>
void each_whitespace_word(std::string_view s, Word&& word) {
  for (size_t i = 0, len = 0, n = s.size(); i < n;) {
    if (space_at(s, i, len)) {
      i += len;
      continue;
    }
    const size_t begin = i;
    for (i += len; i < n && !space_at(s, i, len);) i += len;
    word(begin, i);
  }
}

// Case mapping is the support library's (full Unicode mappings, as Python's
// str.lower() and str.upper()).
using support::text::append_case;
using support::text::case_unchanged;
using support::text::lower;
using support::text::upper;
// Python str.capitalize: first character title case, the rest lower case.
std::string capitalize(std::string_view s);
// Python str.strip()/lstrip()/rstrip() with Unicode white space, or with the
// given characters.
std::string_view strip(std::string_view s, bool left = true, bool right = true);
std::string strip_chars(std::string_view s, std::string_view chars, bool left = true, bool right = true);
// The [begin, end) byte ranges of the words between whitespace, in order.
std::vector<std::pair<size_t, size_t>> whitespace_words(std::string_view s);

}  // namespace jinja::text
