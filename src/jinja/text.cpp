#include "jinja/text.h"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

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
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + static_cast<size_t>(extra) >= s.size()) {
    ++i;
    return c;
  }
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += extra + 1;
  return cp;
}

}  // namespace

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
    cont += static_cast<size_t>((marks * 0x0101010101010101ULL) >> 56);
  }
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++cont;
  return s.size() - cont;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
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

size_t offset_of(std::string_view s, size_t index) {
  size_t i = 0;
  // ASCII eight bytes (eight characters) at a time.
  while (index >= 8 && i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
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

namespace {

// Case mapping without ICU for ASCII, the Latin-1 letters (German text) and
// Latin Extended-A (U+0100..U+017F): false when s holds a character outside
// that range or one whose mapping is not a plain shift (upper: "ß" -> "SS",
// "ÿ", "µ", "ı"; lower: "İ"), which go to ICU.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// 0x80 in each byte of w (all bytes ASCII) that lies in first..last.
inline uint64_t ascii_range_marks(uint64_t w, unsigned char first, unsigned char last) noexcept {
  // No byte carries into the next: each is below 0x80 and gets less than 0x80 added.
  uint64_t from = w + (0x80 - first) * kOnes;     // high bit: byte >= first
  uint64_t past = w + (0x80 - last - 1) * kOnes;  // high bit: byte > last
  return from & ~past & kHigh;
}

// Appends the mapped text to out; false when s needs the full Unicode
// mapping (out then holds part of the text past its old end).
bool latin1_case(std::string_view s, bool to_upper, std::string& out) {
  const size_t base = out.size();
  out.resize(base + s.size());
  char* o = out.data() + base;
  size_t i = 0;
  // ASCII eight bytes at a time: the letters to change get bit 0x20 flipped.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) break;
    w ^= (to_upper ? ascii_range_marks(w, 'a', 'z') : ascii_range_marks(w, 'A', 'Z')) >> 2;
    std::memcpy(o + i, &w, 8);
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (to_upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c ^= 0x20;
      o[i] = static_cast<char>(c);
      continue;
    }
    if (c < 0xC2 || c > 0xC5 || i + 1 >= s.size()) return false;
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if ((d & 0xC0) != 0x80) return false;
    if (c >= 0xC4) {
      // U+0100..U+017F (Polish, Czech, Turkish ... names): letters in pairs,
      // the capital first, mapped to one another within two bytes. The few
      // whose mapping changes the length go to ICU.
      uint32_t cp = ((c & 0x1Fu) << 6) | (d & 0x3Fu);
      switch (cp) {
        case 0x130:  // İ: lower-case is i with a combining dot
        case 0x131:  // ı: upper-case is I
        case 0x149:  // ŉ: upper-case is ʼN
        case 0x17F:  // ſ: upper-case is S
          if ((cp == 0x130) != to_upper) return false;
          break;
        case 0x138:  // ĸ has no capital
          break;
        case 0x178:  // Ÿ: lower-case is ÿ (U+00FF)
          if (!to_upper) cp = 0xFF;
          break;
        default: {
          const bool odd_capitals = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
          const bool capital = odd_capitals ? (cp & 1) != 0 : (cp & 1) == 0;
          if (to_upper && !capital) --cp;
          if (!to_upper && capital) ++cp;
        }
      }
      o[i] = static_cast<char>(0xC0 | (cp >> 6));
      o[i + 1] = static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
      continue;
    }
    if (c == 0xC3) {
      // U+00C0..U+00FF: upper-case letters at 0x80..0x9E, lower-case ones at
      // 0xA0..0xBE (× and ÷ are no letters).
      if (to_upper) {
        if (d == 0x9F || d == 0xBF) return false;  // ß, ÿ
        if (d >= 0xA0 && d != 0xB7) d ^= 0x20;
      } else if (d <= 0x9E && d != 0x97) {
        d ^= 0x20;
      }
    } else if (to_upper && d == 0xB5) {
      return false;  // µ
    }
    o[i] = static_cast<char>(c);
    o[i + 1] = static_cast<char>(d);
    ++i;
  }
  return true;
}

std::string icu_case(std::string_view s, bool to_upper) {
  std::string out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (to_upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool case_unchanged(std::string_view s, bool to_upper) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) break;
    if (to_upper ? ascii_range_marks(w, 'a', 'z') : ascii_range_marks(w, 'A', 'Z')) return false;
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (to_upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
      continue;
    }
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= s.size()) return false;
    unsigned char d = static_cast<unsigned char>(s[++i]);
    if ((d & 0xC0) != 0x80) return false;
    if (c == 0xC3) {
      if (to_upper ? d >= 0x9F && d != 0xB7 : d <= 0x9E && d != 0x97) return false;
    } else if (to_upper && d == 0xB5) {
      return false;
    }
  }
  return true;
}

bool append_case(std::string_view s, bool to_upper, std::string& out) {
  const size_t base = out.size();
  if (latin1_case(s, to_upper, out)) return true;
  out.resize(base);
  return false;
}

std::string upper(std::string_view s) {
  std::string out;
  if (latin1_case(s, true, out)) return out;
  return icu_case(s, true);
}

std::string lower(std::string_view s) {
  std::string out;
  if (latin1_case(s, false, out)) return out;
  return icu_case(s, false);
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
      if (k == 0 ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c ^= 0x20;
      out[k] = static_cast<char>(c);
    }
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

std::vector<std::pair<size_t, size_t>> whitespace_words(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  each_whitespace_word(s, [&](size_t begin, size_t end) { out.emplace_back(begin, end); });
  return out;
}

}  // namespace jinja::text
