#include "support/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/encoding.h"

namespace support::text {
namespace {

using encoding::next_code_point;

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Length of the line boundary starting at s[i], 0 when there is none.
std::size_t boundary_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\n':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case '\r':
      return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    case 0xC2:
      return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
    case 0xE2:
      if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto c2 = static_cast<unsigned char>(s[i + 2]);
        if (c2 == 0xA8 || c2 == 0xA9) return 3;
      }
      return 0;
    default:
      return 0;
  }
}

// Code point ending just before `end` and its start; invalid bytes count one each.
char32_t previous_code_point(std::string_view s, std::size_t end, std::size_t& start) {
  std::size_t k = end - 1;
  std::size_t back = 0;
  while (k > 0 && back < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) {
    --k;
    ++back;
  }
  std::size_t pos = k;
  const char32_t cp = next_code_point(s, pos);
  if (pos == end) {
    start = k;
    return cp;
  }
  start = end - 1;
  return encoding::invalid_code_point;
}

template <class Pred>
std::string_view lstrip_if(std::string_view s, Pred is_stripped) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    const char32_t cp = next_code_point(s, next);
    if (cp == encoding::invalid_code_point || !is_stripped(cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

template <class Pred>
std::string_view rstrip_if(std::string_view s, Pred is_stripped) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = 0;
    const char32_t cp = previous_code_point(s, end, start);
    if (cp == encoding::invalid_code_point || !is_stripped(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = next_code_point(s, pos);
    out.push_back(cp == encoding::invalid_code_point ? 0xFFFD : cp);
  }
  return out;
}

bool is_cased(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED);
}
bool is_case_ignorable(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

void append_unicode_string(std::string& out, const icu::UnicodeString& u) {
  u.toUTF8String(out);
}

// Full lower-case mapping of cps[i]; a capital sigma becomes the final form
// at the end of a word: after a cased letter (case-ignorable ones between)
// and not before one.
void append_lower_at(std::string& out, const std::u32string& cps, std::size_t i) {
  const char32_t c = cps[i];
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  if (c == 0x3A3) {
    std::size_t j = i;
    char32_t prev = 0;
    bool found = false;
    while (j > 0) {
      prev = cps[--j];
      if (!is_case_ignorable(prev)) {
        found = true;
        break;
      }
    }
    bool final_sigma = found && is_cased(prev);
    if (final_sigma) {
      std::size_t k = i + 1;
      while (k < cps.size() && is_case_ignorable(cps[k])) ++k;
      final_sigma = k == cps.size() || !is_cased(cps[k]);
    }
    encoding::append_utf8(out, final_sigma ? 0x3C2 : 0x3C3);
    return;
  }
  icu::UnicodeString u(static_cast<UChar32>(c));
  append_unicode_string(out, u.toLower(icu::Locale::getRoot()));
}

void append_title_of(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    return;
  }
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
  append_unicode_string(out, u);
}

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

bool is_space(char32_t cp) {
  if (cp < 0x80) {
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  }
  const auto c = static_cast<UChar32>(cp);
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const UCharDirection d = u_charDirection(c);
  return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR;
}

std::vector<std::string_view> splitlines(std::string_view text, bool keepends) {
  std::vector<std::string_view> lines;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    std::size_t blen = 0;
    while (j < text.size() && (blen = boundary_at(text, j)) == 0) ++j;
    lines.push_back(text.substr(i, (keepends ? j + blen : j) - i));
    i = j + blen;
  }
  return lines;
}

std::string_view lstrip(std::string_view text) {
  return lstrip_if(text, is_space);
}
std::string_view rstrip(std::string_view text) {
  return rstrip_if(text, is_space);
}
std::string_view strip(std::string_view text) {
  return rstrip(lstrip(text));
}

std::string_view lstrip(std::string_view text, std::string_view chars) {
  const std::u32string set = code_points(chars);
  return lstrip_if(text, [&](char32_t c) { return set.find(c) != std::u32string::npos; });
}
std::string_view rstrip(std::string_view text, std::string_view chars) {
  const std::u32string set = code_points(chars);
  return rstrip_if(text, [&](char32_t c) { return set.find(c) != std::u32string::npos; });
}
std::string_view strip(std::string_view text, std::string_view chars) {
  return rstrip(lstrip(text, chars), chars);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char32_t cp = next_code_point(text, pos);
    const bool space = cp != encoding::invalid_code_point && is_space(cp);
    if (space) {
      if (start != std::string_view::npos) {
        parts.push_back(text.substr(start, here - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) parts.push_back(text.substr(start));
  return parts;
}

bool case_unchanged(std::string_view text, bool to_upper) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (w & kHigh) break;
    if (to_upper ? ascii_range_marks(w, 'a', 'z') : ascii_range_marks(w, 'A', 'Z')) return false;
  }
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (to_upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
      continue;
    }
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return false;
    unsigned char d = static_cast<unsigned char>(text[++i]);
    if ((d & 0xC0) != 0x80) return false;
    if (c == 0xC3) {
      if (to_upper ? d >= 0x9F && d != 0xB7 : d <= 0x9E && d != 0x97) return false;
    } else if (to_upper && d == 0xB5) {
      return false;
    }
  }
  return true;
}

bool append_case(std::string_view text, bool to_upper, std::string& out) {
  const size_t base = out.size();
  if (latin1_case(text, to_upper, out)) return true;
  out.resize(base);
  return false;
}

std::string lower(std::string_view text) {
  std::string out;
  if (latin1_case(text, false, out)) return out;
  return icu_case(text, false);
}

std::string upper(std::string_view text) {
  std::string out;
  if (latin1_case(text, true, out)) return out;
  return icu_case(text, true);
}

std::string casefold(std::string_view text) {
  if (all_ascii(text)) return lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  u.foldCase(U_FOLD_CASE_DEFAULT).toUTF8String(out);
  return out;
}

std::string title(std::string_view text) {
  const std::u32string cps = code_points(text);
  std::string out;
  out.reserve(text.size());
  bool previous_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (previous_cased)
      append_lower_at(out, cps, i);
    else
      append_title_of(out, cps[i]);
    previous_cased = cps[i] < 0x80 ? ((cps[i] | 0x20) >= 'a' && (cps[i] | 0x20) <= 'z') : is_cased(cps[i]);
  }
  return out;
}

std::string capitalize(std::string_view text) {
  const std::u32string cps = code_points(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (i == 0)
      append_title_of(out, cps[i]);
    else
      append_lower_at(out, cps, i);
  }
  return out;
}

std::string ascii_fallback(std::string_view text) {
  std::string decomposed;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_SUCCESS(status)) {
    const icu::UnicodeString normalized = nfkd->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
    if (U_SUCCESS(status)) normalized.toUTF8String(decomposed);
  }
  if (!U_SUCCESS(status)) decomposed.assign(text);
  std::string out;
  for (char c : decomposed)
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  out.append(text, start);
  return out;
}

}  // namespace support::text
