#pragma once
// Text operations on UTF-8 text by code point. Case mapping goes through ICU
// (full mappings, final sigma); white space is the categories Zs and the
// bidi classes WS, B, S.

#include <string>
#include <string_view>
#include <vector>

namespace support::text {

// Whether one code point is white space in the sense above.
bool is_space(char32_t cp);

// The lines of the text; line boundaries \n, \r, \r\n, \v, \f, \x1c, \x1d,
// \x1e, U+0085, U+2028, U+2029; with keepends the boundaries stay on the lines.
std::vector<std::string_view> splitlines(std::string_view text, bool keepends = false);

// Without argument: removes Unicode white space at both ends, the start or the end.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// With argument: removes any of the code points in `chars` at the ends.
std::string_view strip(std::string_view text, std::string_view chars);
std::string_view lstrip(std::string_view text, std::string_view chars);
std::string_view rstrip(std::string_view text, std::string_view chars);

// The words: runs of white space separate, no empty parts.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Lower case, upper case and case folding (full Unicode mappings, upper("ß") == "SS").
// Text of ASCII, Latin-1 and Latin Extended-A letters is mapped without ICU.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::string casefold(std::string_view text);
// True when lower(text) (to_upper: upper(text)) is the text itself, told
// without mapping: ASCII and Latin-1 text without a letter to change. False
// may also mean "not known".
bool case_unchanged(std::string_view text, bool to_upper);
// Appends lower(text) (to_upper: upper(text)) to out when the mapping needs
// no more than ASCII, Latin-1 and Latin Extended-A letters; false (out
// unchanged) otherwise.
bool append_case(std::string_view text, bool to_upper, std::string& out);

// Title case: a character following a cased character is lower-cased,
// any other is title-cased ("hello wORLD" -> "Hello World", "they're" -> "They'Re").
std::string title(std::string_view text);
// First character title-cased, the rest lower-cased.
std::string capitalize(std::string_view text);

// The text in Unicode form NFKD with every character outside ASCII dropped:
// accents fall away from their letters ("März" -> "Marz"), characters without
// an ASCII base ("ß", "€", emoji) vanish. Invalid UTF-8 is taken as it comes
// through ICU's conversion (replacement characters, then dropped).
std::string ascii_fallback(std::string_view text);

// The parts joined by `separator`.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// Every occurrence of `from` replaced by `to`, left to right, the replaced
// text not searched again. An empty `from` leaves
// the text as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace support::text
