/*
 * Converts text between UTF-8, Windows-1252 and UTF-16, and renders bytes as Base64, SHA-256 hex
 * and data URIs. Checking, repairing and encoding step through UTF-8 with next_code_point, which
 * decodes one sequence and moves the position on. TextReader goes over a stream twice: its
 * constructor reads the whole text to check its size and settle the encoding, then rewinds, and
 * next hands the text out in UTF-8 pieces. Both passes fill chunk_ through read_chunk; it holds
 * bytes read but not yet converted, such as a sequence cut by a chunk's end.
 */
#include "support/encoding.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <openssl/evp.h>

#include <array>
#include <istream>

namespace support::encoding {
namespace {

// 0x80..0x9F of Windows-1252; 0 marks the five bytes without a character.
constexpr std::array<char16_t, 32> cp1252_high = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

constexpr std::size_t chunk_size = 64 * 1024;

bool cp1252_undefined(unsigned char b) {
  return b >= 0x80 && b < 0xA0 && cp1252_high[b - 0x80] == 0;
}

// The length of the longest prefix that does not end inside a UTF-8
// sequence (the bytes after it may still complete one).
std::size_t whole_utf8_prefix(std::string_view bytes) {
  // Walks back over at most four bytes to the last lead byte and compares the length it announces
  // with the bytes present. For 61 E2 82 the lead E2 wants 3 bytes but has 2, so the prefix is 1
  // byte long. Broken input may be returned whole, since the caller validates it afterwards.
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, n); ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

}  // namespace

// Needs pos < s.size(). A valid sequence moves pos past itself; anything else moves it by one byte
// and returns invalid_code_point, so loops over broken text still come to an end.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the invalid case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(pos + 1)) {
      char32_t cp = ((b0 & 0x1Fu) << 6) | (p[pos + 1] & 0x3Fu);
      pos += 2;
      return cp;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(pos + 1) && cont(pos + 2)) {
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
      char32_t cp = ((b0 & 0x0Fu) << 12) | ((p[pos + 1] & 0x3Fu) << 6) | (p[pos + 2] & 0x3Fu);
      // Refuses overlong forms of code points below 0x800, and the surrogates, which are not
      // characters in UTF-8.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
        pos += 3;
        return cp;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(pos + 1) && cont(pos + 2) && cont(pos + 3)) {
      char32_t cp =
          ((b0 & 0x07u) << 18) | ((p[pos + 1] & 0x3Fu) << 12) | ((p[pos + 2] & 0x3Fu) << 6) | (p[pos + 3] & 0x3Fu);
      // Refuses overlong forms and values past the end of Unicode, which the lead bytes F0 and F4
      // still allow.
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        pos += 4;
        return cp;
      }
    }
  }
  ++pos;
  return invalid_code_point;
}

// Does not check cp: the caller has to pass a real code point, neither a surrogate nor
// invalid_code_point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII bytes are valid by themselves, so they skip the decoder.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (next_code_point(bytes, pos) == invalid_code_point) return false;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const char32_t cp = next_code_point(bytes, pos);
    // A broken sequence gives one U+FFFD per byte skipped: a cut-off E2 82 becomes two of them.
    // The result can thus be longer than the input.
    append_utf8(out, cp == invalid_code_point ? U'\uFFFD' : cp);
  }
  return out;
}

std::string_view strip_utf8_bom(std::string_view bytes) {
  if (bytes.substr(0, utf8_bom.size()) == utf8_bom) bytes.remove_prefix(utf8_bom.size());
  return bytes;
}

std::optional<std::string> decode_utf8(std::string_view bytes, bool strip_bom) {
  if (strip_bom) bytes = strip_utf8_bom(bytes);
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> decode_cp1252(std::string_view bytes) {
  std::string out;
  // Leaves some room because characters outside ASCII grow to two or three bytes in UTF-8.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0) {
      const char16_t cp = cp1252_high[b - 0x80];
      if (cp == 0) return std::nullopt;
      append_utf8(out, cp);
    } else {
      // From A0 on the byte equals the code point: E4 is U+00E4 and becomes C3 A4.
      append_utf8(out, b);
    }
  }
  return out;
}

std::optional<std::string> encode_cp1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t cp = next_code_point(utf8, pos);
    if (cp == invalid_code_point) return std::nullopt;
    // These code points keep their value as a byte. The controls U+0080 to U+009F are left out,
    // and as the table does not hold them either, they end in nullopt.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    bool found = false;
    for (std::size_t i = 0; i < cp1252_high.size(); ++i) {
      if (cp1252_high[i] != 0 && cp1252_high[i] == cp) {
        // The table index is the distance from 0x80: the euro sign U+20AC stands at index 0 and
        // becomes byte 80.
        out.push_back(static_cast<char>(0x80 + i));
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

// ---- TextReader ----------------------------------------------------------

// ICU converts UTF-16 to UTF-8 through a pivot of UTF-16 units; both
// converters keep what a piece ends with (half a unit, a lead surrogate)
// for the next one.
struct TextReader::Utf16 {
  // The pivot pointers below point into this object's own array, which is why copying is deleted.
  UConverter* source = nullptr;
  UConverter* target = nullptr;
  std::array<UChar, 4096> pivot{};
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  bool flushed = false;

  explicit Utf16(Encoding encoding) {
    UErrorCode status = U_ZERO_ERROR;
    source = ucnv_open(encoding == Encoding::Utf16LE ? "UTF-16LE" : "UTF-16BE", &status);
    if (U_SUCCESS(status)) target = ucnv_open("UTF-8", &status);
    // Broken UTF-16 (a lone surrogate, an odd byte at the end) stops the
    // conversion instead of turning into U+FFFD.
    if (U_SUCCESS(status)) ucnv_setToUCallBack(source, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) {
      // The destructor does not run when a constructor throws, so whatever was opened is closed
      // here.
      close();
      throw std::runtime_error(std::string("UTF-16 converter: ") + u_errorName(status));
    }
  }
  ~Utf16() { close(); }
  Utf16(const Utf16&) = delete;
  Utf16& operator=(const Utf16&) = delete;

  void close() {
    if (source) ucnv_close(source);
    if (target) ucnv_close(target);
    source = target = nullptr;
  }
  // Forgets half-read input and a finished conversion, so that a second pass starts like the
  // first.
  void reset() {
    ucnv_reset(source);
    ucnv_reset(target);
    pivot_source = pivot_target = pivot.data();
    flushed = false;
  }
};

TextReader::TextReader(std::istream& in, std::uintmax_t max_bytes) : in_(in), max_bytes_(max_bytes) {
  // A stream that knows its size is refused without reading it.
  in_.seekg(0, std::ios::end);
  const auto end = in_.tellg();
  // A stream that cannot seek is left in a failed state, which would make the reads below fail.
  in_.clear();
  if (end != std::istream::pos_type(-1)) {
    if (static_cast<std::uintmax_t>(end) > max_bytes_)
      throw TooLarge("more than " + std::to_string(max_bytes_) + " bytes");
    in_.seekg(0);
  }

  read_chunk();
  const std::string_view start(chunk_.data(), std::min<std::size_t>(chunk_.size(), 2));
  // UTF-16 is recognised only by its byte order mark. The text is then converted once from start
  // to end and thrown away, so that broken input is reported by the constructor and not halfway
  // through next.
  if (start == "\xFF\xFE" || start == "\xFE\xFF") {
    encoding_ = start == "\xFF\xFE" ? Encoding::Utf16LE : Encoding::Utf16BE;
    utf16_ = std::make_unique<Utf16>(encoding_);
    rewind();
    std::string piece;
    while (next_utf16(piece)) {
    }
  } else {
    // Both encodings are tested side by side in one pass. UTF-8 wins if both fit, so plain ASCII
    // and an empty stream count as UTF-8.
    bool utf8 = true;
    bool cp1252 = true;
    while (true) {
      if (chunk_.find('\0') != std::string::npos) throw UnknownEncoding("NUL character");
      cp1252 = cp1252 && std::none_of(chunk_.begin(), chunk_.end(),
                                      [](char c) { return cp1252_undefined(static_cast<unsigned char>(c)); });
      if (utf8) {
        // An incomplete sequence at the chunk's end stays in chunk_ for the next read to complete.
        // At the end of the stream nothing can complete it, so all is checked and a cut-off
        // sequence rules UTF-8 out.
        const std::size_t whole = eof_ ? chunk_.size() : whole_utf8_prefix(chunk_);
        utf8 = is_valid_utf8(std::string_view(chunk_).substr(0, whole));
        chunk_.erase(0, whole);
      } else {
        chunk_.clear();
      }
      if (eof_) break;
      read_chunk();
    }
    if (!utf8 && !cp1252) throw UnknownEncoding("neither UTF-8 nor Windows-1252");
    encoding_ = utf8 ? Encoding::Utf8 : Encoding::Cp1252;
  }
  // The pass has reached the end, so read_ is the size in bytes, mark included. It has to be saved
  // before rewind sets read_ to 0.
  size_ = read_;
  rewind();
}

TextReader::~TextReader() = default;

void TextReader::read_chunk() {
  if (eof_) return;
  buffer_.resize(chunk_size);
  in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  const auto n = static_cast<std::size_t>(in_.gcount());
  if (in_.bad()) throw std::runtime_error("text stream not readable");
  // Appends, because the front of chunk_ may hold bytes left from the previous chunk.
  chunk_.append(buffer_.data(), n);
  read_ += n;
  // Checked again here for streams that could not tell their size beforehand.
  if (read_ > max_bytes_) throw TooLarge("more than " + std::to_string(max_bytes_) + " bytes");
  // A short read marks the end. If the size is an exact multiple of chunk_size, one more read of 0
  // bytes finds it.
  if (n < buffer_.size()) eof_ = true;
}

void TextReader::rewind() {
  // Reaching the end has set the stream's eof and fail bits, and with them set the seek would
  // fail.
  in_.clear();
  in_.seekg(0);
  if (!in_) throw std::runtime_error("text stream cannot seek");
  chunk_.clear();
  eof_ = false;
  read_ = 0;
  if (utf16_) utf16_->reset();
  read_chunk();
  std::string_view mark;
  if (encoding_ == Encoding::Utf8) mark = utf8_bom;
  // The constructor has already identified these two bytes as the mark, so they are dropped as
  // they stand.
  if (encoding_ == Encoding::Utf16LE || encoding_ == Encoding::Utf16BE) mark = std::string_view(chunk_).substr(0, 2);
  if (!mark.empty() && std::string_view(chunk_).substr(0, mark.size()) == mark) chunk_.erase(0, mark.size());
}

// Returns true with a piece that is not empty, or false at the end. chunk_ is already filled after
// a rewind, so it is converted before more is read.
bool TextReader::next(std::string& piece) {
  if (utf16_) return next_utf16(piece);
  piece.clear();
  while (true) {
    if (encoding_ == Encoding::Cp1252) {
      // The constructor has checked these bytes, so this fails only if the stream gives different
      // ones the second time.
      if (auto text = decode_cp1252(chunk_))
        piece = std::move(*text);
      else
        throw UnknownEncoding("not Windows-1252");
      chunk_.clear();
    } else {
      const std::size_t whole = eof_ ? chunk_.size() : whole_utf8_prefix(chunk_);
      piece.assign(chunk_, 0, whole);
      chunk_.erase(0, whole);
    }
    if (!piece.empty()) return true;
    if (eof_) return false;
    read_chunk();
  }
}

bool TextReader::next_utf16(std::string& piece) {
  Utf16& u = *utf16_;
  piece.clear();
  while (!u.flushed) {
    // A UTF-16 unit of two bytes gives at most three bytes of UTF-8.
    piece.resize(chunk_.size() * 2 + 16);
    const char* source = chunk_.data();
    char* target = piece.data();
    while (true) {
      UErrorCode status = U_ZERO_ERROR;
      // Without a reset the converters carry their state from chunk to chunk. The flush at eof_
      // turns a unit or surrogate pair left incomplete into an error.
      ucnv_convertEx(u.target, u.source, &target, piece.data() + piece.size(), &source, chunk_.data() + chunk_.size(),
                     u.pivot.data(), &u.pivot_source, &u.pivot_target, u.pivot.data() + u.pivot.size(), false, eof_,
                     &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        // Resizing may move the buffer, so the write position is kept as an offset. Units still
        // waiting in the pivot are written on the next round.
        const std::size_t used = static_cast<std::size_t>(target - piece.data());
        piece.resize(piece.size() * 2);
        target = piece.data() + used;
        continue;
      }
      if (U_FAILURE(status)) throw UnknownEncoding(std::string("broken UTF-16: ") + u_errorName(status));
      break;
    }
    piece.resize(static_cast<std::size_t>(target - piece.data()));
    chunk_.erase(0, static_cast<std::size_t>(source - chunk_.data()));
    // Also turns away UTF-32LE text with a mark: it starts with the same FF FE, followed by two
    // zero bytes.
    if (piece.find('\0') != std::string::npos) throw UnknownEncoding("NUL character");
    if (eof_)
      u.flushed = true;
    else
      read_chunk();
    if (!piece.empty()) return true;
  }
  return false;
}

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes:
  // 4 bytes need 4 * 2 + 1 = 9. The returned length, here 8, leaves the NUL out, and the resize
  // cuts it off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 nicht verfügbar");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte AF becomes "af"; the 32 bytes of the digest give 64 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

// The MIME type is inserted unchanged, so it has to be in a form that fits a URI.
std::string data_uri(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + base64(bytes);
}

}  // namespace support::encoding
