#include "support/html_entities.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "support/encoding.h"

namespace support::html {

namespace {

struct NamedReference {
  std::string_view name;
  std::string_view value;
};
struct InvalidReference {
  std::uint32_t number;
  std::string_view value;
};

#include "support/html_entities_table.inc"

const std::string_view* find_named(std::string_view name) {
  const auto* end = std::end(NAMED_REFERENCES);
  const auto* it = std::lower_bound(std::begin(NAMED_REFERENCES), end, name,
                                    [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? &it->value : nullptr;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// Characters that end the name of a named reference.
bool ends_name(char32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\f' || cp == ' ' || cp == '<' || cp == '&' || cp == '#' || cp == ';';
}

void append_number(std::string& out, std::uint64_t num) {
  for (const InvalidReference& r : INVALID_REFERENCES) {
    if (r.number == num) {
      out += r.value;
      return;
    }
  }
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) {
    out += "\xEF\xBF\xBD";
    return;
  }
  if (std::binary_search(std::begin(DROPPED_CODE_POINTS), std::end(DROPPED_CODE_POINTS), static_cast<char32_t>(num)))
    return;
  encoding::append_utf8(out, static_cast<char32_t>(num));
}

// A numeric reference at text[pos] == '#'; advances pos past it. False when
// none starts there ("&#" or "&#x" without digits).
bool numeric(std::string_view text, std::size_t& pos, std::string& out) {
  std::size_t i = pos + 1;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X') && i + 1 < text.size() && is_hex(text[i + 1]);
  if (hex) ++i;
  if (i >= text.size() || !(hex ? is_hex(text[i]) : is_digit(text[i]))) return false;
  constexpr std::uint64_t cap = 0x110000;  // every larger number decodes alike
  std::uint64_t num = 0;
  while (i < text.size() && (hex ? is_hex(text[i]) : is_digit(text[i]))) {
    num = std::min<std::uint64_t>(cap, num * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex_value(text[i])));
    ++i;
  }
  if (i < text.size() && text[i] == ';') ++i;
  append_number(out, num);
  pos = i;
  return true;
}

// A named reference at text[pos] (after the "&"): up to 32 characters and an
// optional ";". Advances pos past it; false when no character may start one.
bool named(std::string_view text, std::size_t& pos, std::string& out) {
  std::size_t i = pos;
  std::vector<std::size_t> ends;  // byte offset after each code point of the name
  while (i < text.size() && ends.size() < 32) {
    std::size_t next = i;
    const char32_t cp = encoding::next_code_point(text, next);
    if (cp != encoding::invalid_code_point && ends_name(cp)) break;
    ends.push_back(next);
    i = next;
  }
  if (ends.empty()) return false;
  if (i < text.size() && text[i] == ';') {
    ++i;
    ends.push_back(i);
  }
  const std::string_view whole = text.substr(pos, i - pos);
  if (const std::string_view* value = find_named(whole)) {
    out += *value;
  } else {
    // The longest prefix of at least two characters that is a name.
    bool found = false;
    for (std::size_t n = ends.size() - 1; n >= 2 && !found; --n) {
      const std::string_view prefix = text.substr(pos, ends[n - 1] - pos);
      if (const std::string_view* value = find_named(prefix)) {
        out += *value;
        out += text.substr(pos + prefix.size(), i - pos - prefix.size());
        found = true;
      }
    }
    if (!found) {
      out += '&';
      out += whole;
    }
  }
  pos = i;
  return true;
}

}  // namespace

std::string unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, amp - pos);
    std::size_t after = amp + 1;
    const bool done = after < text.size() && (text[after] == '#' ? numeric(text, after, out) : named(text, after, out));
    if (done) {
      pos = after;
    } else {
      out += '&';
      pos = amp + 1;
    }
  }
  return out;
}

// ---- escaping ----

namespace {

struct EscapeTable {
  bool v[256]{};
  constexpr EscapeTable() {
    for (const char c : {'&', '<', '>', '"', '\''}) v[static_cast<unsigned char>(c)] = true;
  }
};
constexpr EscapeTable kEscapeSpecial;

// Position of the first character from i on that HTML escaping replaces, or
// text.size(). Most text has none: 16 bytes are tested at a time, and the
// rest (most printed values are shorter than 16 bytes) with loads that
// overlap what was tested already instead of byte by byte.
#ifdef __SSE2__
inline unsigned special_bytes(__m128i c) noexcept {
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), quot = _mm_set1_epi8('"'),
                apos = _mm_set1_epi8('\'');
  __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, amp), _mm_cmpeq_epi8(c, lt)),
                   _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, gt), _mm_cmpeq_epi8(c, quot)), _mm_cmpeq_epi8(c, apos)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

__attribute__((always_inline)) inline size_t next_special(std::string_view text, size_t i) noexcept {
  const char* p = text.data();
  const size_t n = text.size();
#ifdef __SSE2__
  while (i + 16 <= n) {
    if (unsigned m = special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))))
      return i + static_cast<size_t>(__builtin_ctz(m));
    i += 16;
  }
  const size_t rest = n - i;
  if (rest < 4) {
    while (i < n && !kEscapeSpecial.v[static_cast<unsigned char>(p[i])]) ++i;
    return i;
  }
  if (n >= 16) {
    // The last 16 bytes, less the ones before i.
    unsigned m = special_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) >> (i - (n - 16));
    return m ? i + static_cast<size_t>(__builtin_ctz(m)) : n;
  }
  if (rest >= 8) {
    // Bytes i..i+8 in the low half, the last eight in the high half.
    uint64_t a, b;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + n - 8, 8);
    unsigned m = special_bytes(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)));
    if (m & 0xFFu) return i + static_cast<size_t>(__builtin_ctz(m));
    m >>= 8;
    return m ? n - 8 + static_cast<size_t>(__builtin_ctz(m)) : n;
  }
  uint32_t a, b;
  std::memcpy(&a, p + i, 4);
  std::memcpy(&b, p + n - 4, 4);
  unsigned m = special_bytes(_mm_set_epi32(0, 0, static_cast<int>(b), static_cast<int>(a)));
  if (m & 0xFu) return i + static_cast<size_t>(__builtin_ctz(m));
  m = (m >> 4) & 0xFu;
  return m ? n - 4 + static_cast<size_t>(__builtin_ctz(m)) : n;
#else
  while (i < n && !kEscapeSpecial.v[static_cast<unsigned char>(p[i])]) ++i;
  return i;
#endif
}

// Writes `text` with every special character replaced; the quotes as `quotes` says.
template <Quotes quotes>
void escape_as(std::string_view text, std::string& out) {
  size_t i = next_special(text, 0);
  if (i == text.size()) {
    out.append(text.data(), text.size());
    return;
  }
  // The text between two special characters goes over in one piece.
  size_t start = 0;
  while (i < text.size()) {
    out.append(text.data() + start, i - start);
    switch (text[i]) {
      case '&':
        out.append("&amp;", 5);
        break;
      case '<':
        out.append("&lt;", 4);
        break;
      case '>':
        out.append("&gt;", 4);
        break;
      case '"':
        if constexpr (quotes == Quotes::decimal)
          out.append("&#34;", 5);
        else if constexpr (quotes == Quotes::named)
          out.append("&quot;", 6);
        else
          out += '"';
        break;
      default:  // '\''
        if constexpr (quotes == Quotes::decimal)
          out.append("&#39;", 5);
        else if constexpr (quotes == Quotes::named)
          out.append("&#x27;", 6);
        else
          out += '\'';
        break;
    }
    start = i + 1;
    i = next_special(text, start);
  }
  out.append(text.data() + start, text.size() - start);
}

}  // namespace

bool has_special(std::string_view text) noexcept {
  return next_special(text, 0) != text.size();
}

void escape(std::string_view text, std::string& out, Quotes quotes) {
  switch (quotes) {
    case Quotes::decimal:
      escape_as<Quotes::decimal>(text, out);
      return;
    case Quotes::named:
      escape_as<Quotes::named>(text, out);
      return;
    case Quotes::kept:
      escape_as<Quotes::kept>(text, out);
      return;
  }
}

std::string escape(std::string_view text, Quotes quotes) {
  std::string out;
  out.reserve(text.size() + 16);
  escape(text, out, quotes);
  return out;
}

}  // namespace support::html
