/*
 * Measures, slices, strips and capitalizes UTF-8 text by code points while working on its bytes.
 * Multi-byte characters go through next_cp(), which moves a byte offset along, and pure ASCII
 * takes shorter paths that skip decoding. Positions handed out are byte offsets into the caller's
 * string, and strip() returns a view of it, so that string must outlive them. The functions keep
 * no state between calls.
 */
#include "jinja/text.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>

#include "support/encoding.h"

namespace jinja::text {

namespace {

// Decodes one code point at s[i], advancing i. Invalid bytes decode as
// themselves (U+FFFD would change the text).
char32_t next_cp(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte tells how many continuation bytes follow: 0xE2 gives 2. A stray continuation
  // byte, or a sequence cut off by the end of s, is passed on as a single byte, so i moves forward
  // in either case.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + static_cast<size_t>(extra) >= s.size()) {
    ++i;
    return c;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3 more bytes. E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += extra + 1;
  return cp;
}

}  // namespace

// The caller must make sure that i < s.size(); the byte there is read without a check.
char32_t next_code_point(std::string_view s, size_t& i) {
  return next_cp(s, i);
}

size_t length(std::string_view s) {
  // Code points = bytes that are not continuation bytes (10xxxxxx); eight
  // bytes at a time.
  size_t cont = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // One bit per continuation byte, summed by a multiplication (without a
    // popcount instruction the builtin is a library call).
    uint64_t marks = (w & ~(w << 1) & 0x8080808080808080ULL) >> 7;
    // Each marked byte is 1, so the product's top byte holds their sum, at most 8.
    cont += static_cast<size_t>((marks * 0x0101010101010101ULL) >> 56);
  }
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++cont;
  return s.size() - cont;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  // Each step consumes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(next_cp(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) support::encoding::append_utf8(out, cp);
  return out;
}

// Index 2 in "aéb" gives 3: one byte for "a" and two for "é".
size_t offset_of(std::string_view s, size_t index) {
  size_t i = 0;
  // ASCII eight bytes (eight characters) at a time.
  while (index >= 8 && i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A block with a non-ASCII byte is left to the loop below; i still stands at the start of a
    // character.
    if (w & 0x8080808080808080ULL) break;
    i += 8;
    index -= 8;
  }
  while (index > 0 && i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80)
      ++i;
    else
      next_cp(s, i);
    --index;
  }
  return i;
}

bool is_space(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string capitalize(std::string_view s) {
  if (s.empty()) return {};
  {
    // ASCII text ("in_arbeit", "aktiv") in one pass.
    std::string out(s.size(), '\0');
    size_t k = 0;
    for (; k < s.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      if (c >= 0x80) break;
      // Flipping 0x20 changes the case of an ASCII letter: the first one is raised, later ones are
      // lowered, so "aKTIV" becomes "Aktiv".
      if (k == 0 ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c ^= 0x20;
      out[k] = static_cast<char>(c);
    }
    // If a non-ASCII byte stopped the loop, the partial copy is dropped and the work starts over
    // with Unicode mappings.
    if (k == s.size()) return out;
  }
  size_t i = 0;
  char32_t first = next_cp(s, i);
  std::string out;
  if (first < 0x80) {
    out.push_back(static_cast<char>(first >= 'a' && first <= 'z' ? first - 32 : first));
  } else if (first == 0xDF) {
    out += "Ss";  // full title-case mapping of sharp s
  } else {
    // u_totitle maps one code point to one, which is why sharp s, with its two letters, is handled
    // before.
    support::encoding::append_utf8(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(first))));
  }
  out += lower(s.substr(i));
  return out;
}

namespace {
// is_space for an ASCII character.
inline bool ascii_space(unsigned char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
}
}  // namespace

std::string_view strip(std::string_view s, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (left) {
    while (b < e) {
      unsigned char c = static_cast<unsigned char>(s[b]);
      if (c < 0x80) {
        if (!ascii_space(c)) break;
        ++b;
        continue;
      }
      size_t j = b;
      char32_t cp = next_cp(s, j);
      if (!is_space(cp)) break;
      b = j;
    }
  }
  if (right) {
    while (e > b) {
      unsigned char c = static_cast<unsigned char>(s[e - 1]);
      if (c < 0x80) {
        if (!ascii_space(c)) break;
        --e;
        continue;
      }
      // Steps back from the last byte to the start of its character, but not past b: for U+3000
      // (E3 80 80) that is two bytes.
      size_t start = e - 1;
      while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      size_t j = start;
      char32_t cp = next_cp(s, j);
      if (!is_space(cp)) break;
      e = start;
    }
  }
  return s.substr(b, e - b);
}

// chars is a set, not a prefix or suffix: "xxabyx" with "xy" gives "ab". Both are decoded first so
// that a multi-byte character is matched whole.
std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right) {
  std::u32string cs = decode(s), set = decode(chars);
  size_t b = 0, e = cs.size();
  auto in = [&](char32_t c) { return set.find(c) != std::u32string::npos; };
  if (left)
    while (b < e && in(cs[b])) ++b;
  if (right)
    while (e > b && in(cs[e - 1])) --e;
  return encode(std::u32string_view(cs).substr(b, e - b));
}

// " ab c" gives (1, 3) and (4, 5).
std::vector<std::pair<size_t, size_t>> whitespace_words(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  each_whitespace_word(s, [&](size_t begin, size_t end) { out.emplace_back(begin, end); });
  return out;
}

}  // namespace jinja::text
