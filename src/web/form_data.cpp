/*
 * Holds form and query values, keeps uploaded files on disk and converts text to and from URL
 * encoding. parse_urlencoded splits the raw text first, then passes each key and value through
 * percent_decode and decode_text, so what it stores is valid UTF-8; url_encode_query goes the
 * other way. An upload lives in a temporary file held by a shared pointer, so copies of a
 * FileStorage refer to the same file.
 */
#include "web/form_data.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/encoding.h"
#include "web/temp_file.h"

namespace web {

// ---- MultiDict ----

bool MultiDict::contains(const std::string& key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; });
}

// Keys may repeat, and the first match wins: after "a=1&a=2" this gives "1", while getlist gives
// both values in order.
std::optional<std::string> MultiDict::get(const std::string& key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return std::nullopt;
}

std::string MultiDict::get(const std::string& key, const std::string& fallback) const {
  auto v = get(key);
  return v ? *v : fallback;
}

std::vector<std::string> MultiDict::getlist(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : items_)
    if (k == key) values.push_back(v);
  return values;
}

void MultiDict::set(const std::string& key, std::string value) {
  remove(key);
  add(key, std::move(value));
}

void MultiDict::remove(const std::string& key) {
  // remove_if moves the kept items forward in their order and returns the new end; erase then cuts
  // off the leftover tail.
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& i) { return i.first == key; }),
               items_.end());
}

// ---- FileStorage ----

FileStorage::FileStorage(std::string name, std::string filename, std::string content_type,
                         std::shared_ptr<TemporaryFile> temp, std::uintmax_t size)
    : name_(std::move(name)),
      filename_(std::move(filename)),
      content_type_(std::move(content_type)),
      temp_(std::move(temp)),
      size_(size) {}

FileStorage FileStorage::from_content(std::string name, std::string filename, std::string content_type,
                                      const std::string& content) {
  auto temp = TemporaryFile::create();
  {
    // The inner block closes the stream, which flushes its buffer, before the storage is handed
    // out for reading.
    std::ofstream out(temp->path(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Also catches a failed open, because writing to an unopened stream sets its error state.
    if (!out) throw std::runtime_error("cannot write temporary upload file");
  }
  FileStorage storage;
  storage.name_ = std::move(name);
  storage.filename_ = std::move(filename);
  storage.content_type_ = std::move(content_type);
  storage.temp_ = std::move(temp);
  storage.size_ = content.size();
  return storage;
}

const std::filesystem::path& FileStorage::path() const {
  // Static, so that the returned reference stays valid when there is no file.
  static const std::filesystem::path none;
  return temp_ ? temp_->path() : none;
}

void FileStorage::save(const std::filesystem::path& destination) const {
  if (!temp_) throw std::runtime_error("no uploaded file");
  std::filesystem::copy_file(path(), destination, std::filesystem::copy_options::overwrite_existing);
}

std::string FileStorage::read() const {
  // Having no file reads as empty text, whereas save throws; an empty result alone does not tell a
  // missing file from an empty one.
  if (!temp_) return {};
  std::ifstream in(path(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- encoding ----

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// "&", "=", "+" and "%" are left out on purpose: they get escaped, so parse_urlencoded cannot
// mistake them for separators, blanks or escapes.
constexpr std::string_view kQuerySafe = "!$'()*,;";

// One key or value of a query, appended to `out`: a blank as "+", the rest
// as percent_encode leaves it with kQuerySafe.
void append_query_part(std::string& out, std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == ' ') {
      out += '+';
    } else if (is_unreserved(c) || (c < 0x80 && kQuerySafe.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Needs two characters after the percent sign: "%41" becomes 4 * 16 + 1 = 65, "A". An
    // incomplete or non-hex escape such as "%4" or "%zz" is kept literally.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The decoded byte is not looked at again, so "%2B" stays a plus even with plus_as_space,
        // and "%2541" yields "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are escaped whatever `safe` holds, so "é" in UTF-8 becomes "%C3%A9".
    if (is_unreserved(c) || (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string url_encode_query(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [k, v] : items) {
    // Each pair adds at least "=", so a non-empty `out` means a pair came before, even one with
    // empty key and value.
    if (!out.empty()) out += '&';
    append_query_part(out, k);
    out += '=';
    append_query_part(out, v);
  }
  return out;
}

MultiDict parse_urlencoded(std::string_view text) {
  MultiDict result;
  size_t start = 0;
  // `start` may equal the size, after a trailing "&" or for empty text; that last piece is empty
  // and skipped, and the next step ends the loop.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(start, amp - start);
    if (!pair.empty()) {
      // Only the first "=" splits, so "a=b=c" gives "a" and "b=c", and "flag" gets an empty value.
      // Decoding comes after splitting, so an escaped "%26" stays inside its value.
      size_t eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      result.add(decode_text(percent_decode(key, true)), decode_text(percent_decode(value, true)));
    }
    start = amp + 1;
  }
  return result;
}

std::string decode_text(std::string_view bytes) {
  // Valid text is returned unchanged; only other input takes the ICU pass, which puts U+FFFD in
  // place of ill-formed bytes.
  if (support::encoding::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  while (!bytes.empty()) {
    // ICU takes less than 2 GiB at once. A piece is cut before a byte that
    // cannot continue a sequence (not 10xxxxxx, or the fourth continuation
    // byte in a row), so the pieces decode as the whole would.
    constexpr size_t kMaxPiece = size_t{1} << 30;
    size_t piece = bytes.size();
    if (piece > kMaxPiece) {
      // If a three-byte character starts at kMaxPiece - 1, the byte at kMaxPiece is a
      // continuation, so the cut moves back one and the character goes whole into the next piece.
      piece = kMaxPiece;
      for (size_t p = kMaxPiece; p > kMaxPiece - 4; --p) {
        if ((static_cast<unsigned char>(bytes[p]) & 0xC0) != 0x80) {
          piece = p;
          break;
        }
      }
    }
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(piece))).toUTF8String(out);
    bytes.remove_prefix(piece);
  }
  return out;
}

std::string form_value(std::string_view bytes) {
  std::string text = decode_text(bytes);
  // A NUL is valid UTF-8 and passes decode_text, so it has to be removed separately.
  std::erase(text, '\0');
  return text;
}

}  // namespace web
