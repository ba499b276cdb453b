#pragma once
// Text operations with the meaning Python's str gives them, on UTF-8 text.
// Case mapping goes through ICU (full mappings, final sigma); white space is
// Python's set (str.isspace): categories Zs and bidi classes WS, B, S.

#include <string>
#include <string_view>
#include <vector>

namespace support::text {

// Python str.isspace for one code point.
bool is_space(char32_t cp);

// Python str.splitlines: line boundaries \n, \r, \r\n, \v, \f, \x1c, \x1d,
// \x1e, U+0085, U+2028, U+2029; with keepends the boundaries stay on the lines.
std::vector<std::string_view> splitlines(std::string_view text, bool keepends = false);

// Python str.strip/lstrip/rstrip without argument (Unicode white space).
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// With argument: removes any of the code points in `chars` at the ends.
std::string_view strip(std::string_view text, std::string_view chars);
std::string_view lstrip(std::string_view text, std::string_view chars);
std::string_view rstrip(std::string_view text, std::string_view chars);

// Python str.split() without argument: runs of white space separate, no empty parts.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Python str.lower/upper/casefold (full Unicode mappings, "ß".upper() == "SS").
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::string casefold(std::string_view text);

// Python str.title: a character following a cased character is lower-cased,
// any other is title-cased ("hello wORLD" -> "Hello World", "they're" -> "They'Re").
std::string title(std::string_view text);
// Python str.capitalize: first character title-cased, the rest lower-cased.
std::string capitalize(std::string_view text);

// The text in Unicode form NFKD with every character outside ASCII dropped:
// accents fall away from their letters ("März" -> "Marz"), characters without
// an ASCII base ("ß", "€", emoji) vanish. Invalid UTF-8 is taken as it comes
// through ICU's conversion (replacement characters, then dropped).
std::string ascii_fallback(std::string_view text);

// The parts joined by `separator`, as Python's str.join.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Every occurrence of `from` replaced by `to`, left to right, the replaced
// text not searched again (Python's str.replace). An empty `from` leaves
// the text as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace support::text
