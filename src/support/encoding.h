#pragma once
// Byte encodings: strict UTF-8 (as Python's "utf-8" codec), the UTF-8
// byte-order mark, and Windows-1252 (Python's "cp1252" codec).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::encoding {

// Reads the code point at `pos` and advances `pos` past it. Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences give -1 and
// advance by one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);
inline constexpr char32_t invalid_code_point = static_cast<char32_t>(-1);

// Appends the UTF-8 form of a code point (0 .. 0x10FFFF).
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view bytes);

inline constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// The text without one leading UTF-8 byte-order mark.
std::string_view strip_utf8_bom(std::string_view bytes);

// Python bytes.decode("utf-8") / ("utf-8-sig" with strip_bom): the text when
// the bytes are valid UTF-8, otherwise nullopt.
std::optional<std::string> decode_utf8(std::string_view bytes, bool strip_bom = false);

// Python bytes.decode("cp1252") giving UTF-8; nullopt when a byte has no
// character in the code page (0x81, 0x8D, 0x8F, 0x90, 0x9D).
std::optional<std::string> decode_cp1252(std::string_view bytes);

// Python str.encode("cp1252") of UTF-8 text; nullopt when a character has no
// byte in the code page or the text is not valid UTF-8.
std::optional<std::string> encode_cp1252(std::string_view utf8);

// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks).
std::string base64(std::string_view bytes);

// "data:<mime>;base64," and the bytes in Base64: an image or font that a page
// or document carries inline.
std::string data_uri(std::string_view mime, std::string_view bytes);

}  // namespace support::encoding
