#pragma once
// Byte encodings: strict UTF-8 (no overlong forms, no surrogates), the UTF-8
// byte-order mark, and Windows-1252 (five bytes without a character); text files of
// unknown encoding read piece by piece.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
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

// The bytes as UTF-8 text with U+FFFD for every byte that starts no valid
// sequence (one per byte, as next_code_point steps over them).
std::string replace_invalid_utf8(std::string_view bytes);

inline constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// The text without one leading UTF-8 byte-order mark.
std::string_view strip_utf8_bom(std::string_view bytes);

// Strict UTF-8 decoding (a leading byte-order mark dropped with strip_bom): the text when
// the bytes are valid UTF-8, otherwise nullopt.
std::optional<std::string> decode_utf8(std::string_view bytes, bool strip_bom = false);

// Windows-1252 bytes as UTF-8 text; nullopt when a byte has no
// character in the code page (0x81, 0x8D, 0x8F, 0x90, 0x9D).
std::optional<std::string> decode_cp1252(std::string_view bytes);

// UTF-8 text as Windows-1252 bytes; nullopt when a character has no
// byte in the code page or the text is not valid UTF-8.
std::optional<std::string> encode_cp1252(std::string_view utf8);

// ---- Text files of unknown encoding ----

enum class Encoding { Utf8, Utf16LE, Utf16BE, Cp1252 };

// The stream holds more bytes than the reader was allowed to take.
class TooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes are no text in any encoding the reader knows: broken UTF-16, a
// NUL character, or bytes that are neither UTF-8 nor Windows-1252.
class UnknownEncoding : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a text file as spreadsheets, address books and shop systems write
// them: UTF-16 (little or big endian) when the bytes start with its
// byte-order mark, otherwise UTF-8 (one leading mark dropped) or, when the
// bytes are not valid UTF-8, Windows-1252. A file with a NUL character is no
// text (UTF-16 without its mark looks like that).
//
// The constructor checks the whole stream once, so a refused file is refused
// before any text is handed out; next() then hands out the text as UTF-8 in
// pieces of whole characters. Memory stays at a few buffers of 64 KiB
// whatever the size of the stream.
class TextReader {
 public:
  // Throws TooLarge as soon as more than `max_bytes` bytes are seen (before
  // reading when the stream can tell its size), UnknownEncoding for a file
  // that is no text. The stream must be able to seek back to its start.
  TextReader(std::istream& in, std::uintmax_t max_bytes);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  Encoding encoding() const { return encoding_; }
  // The number of bytes of the stream.
  std::uintmax_t size() const { return size_; }

  // Replaces `piece` with the next piece of the text; false at the end.
  // Throws std::runtime_error when the stream fails to read.
  bool next(std::string& piece);

 private:
  struct Utf16;
  void read_chunk();
  bool next_utf16(std::string& piece);
  // Back to the first byte after the byte-order mark, with the first chunk read.
  void rewind();

  std::istream& in_;
  std::uintmax_t max_bytes_;
  Encoding encoding_ = Encoding::Utf8;
  std::uintmax_t size_ = 0;
  std::uintmax_t read_ = 0;  // bytes read since the last rewind
  std::string buffer_;
  std::string chunk_;  // bytes read, not yet handed out
  bool eof_ = false;
  std::unique_ptr<Utf16> utf16_;
};
// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks).
std::string base64(std::string_view bytes);

// "data:<mime>;base64," and the bytes in Base64: an image or font that a page
// or document carries inline.
std::string data_uri(std::string_view mime, std::string_view bytes);

// The SHA-256 digest of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace support::encoding
