#pragma once
// UTF-16 bytes of a text, as Excel's "Unicode-Text" export writes them: with
// the byte-order mark unless `mark` is false.
#include <string>
#include <string_view>

namespace test_common {

inline std::string utf16(std::u16string_view text, bool little_endian, bool mark = true) {
  std::string out;
  if (mark) out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    out += little_endian ? std::string{low, high} : std::string{high, low};
  }
  return out;
}

}  // namespace test_common
