#include "support/numbers.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <stdexcept>
#include <vector>

#include "support/encoding.h"
#include "support/text.h"

namespace support {
namespace {

// The shortest round-trip digits of a finite, non-zero |x| and the decimal
// exponent of the first digit (x = d.ddd * 10^exp10).
struct ShortestDigits {
  char digits[32];
  int count = 0;
  int exp10 = 0;
};

ShortestDigits shortest_digits(double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  if (*p == '-') ++p;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  // p at 'e'
  ++p;
  std::from_chars(*p == '+' ? p + 1 : p, res.ptr, d.exp10);
  return d;
}

void append_nonfinite(std::string& out, double x) {
  if (std::isnan(x))
    out += "nan";
  else
    out += x < 0 ? "-inf" : "inf";
}

// Snprintf in the "C" number layout, whatever locale the process runs in.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

double strtod_c(const char* text) {
  return strtod_l(text, nullptr, c_locale());
}

template <class... Args>
void append_printf(std::string& out, const char* format, Args... args) {
  locale_t old = uselocale(c_locale());
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, args...);
    out.resize(at + static_cast<std::size_t>(n));
  }
  uselocale(old);
}

// Decimal digit value of a code point (ASCII or any Unicode decimal digit), -1 otherwise.
int digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80 || cp == encoding::invalid_code_point) return -1;
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

// Number texts: white space outside ASCII counts as a blank and Unicode
// digits as ASCII ones; then blanks, tabs and line ends at both ends are
// dropped (the ASCII separators 0x1C..0x1F are not white space here).
bool to_ascii_number_text(std::string_view text, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++pos;
      continue;
    }
    const char32_t cp = encoding::next_code_point(text, pos);
    if (cp != encoding::invalid_code_point && text::is_space(cp)) {
      out.push_back(' ');
      continue;
    }
    const int d = digit_value(cp);
    if (d < 0) return false;
    out.push_back(static_cast<char>('0' + d));
  }
  constexpr std::string_view ascii_space = " \t\n\v\f\r";
  const std::size_t first = out.find_first_not_of(ascii_space);
  if (first == std::string::npos) {
    out.clear();
    return true;
  }
  out.erase(out.find_last_not_of(ascii_space) + 1);
  out.erase(0, first);
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits with single underscores between them, from s[i]; appends the digits
// to `out` and returns the index after them, or npos when there are no digits
// or an underscore is misplaced.
std::size_t scan_digits(const std::string& s, std::size_t i, std::string& out) {
  if (i >= s.size() || !is_digit(s[i])) return std::string::npos;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

bool equals_ignore_case(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_b[i]) return false;
  }
  return true;
}

}  // namespace

void append_float_str(std::string& out, double x) {
  if (!std::isfinite(x)) {
    append_nonfinite(out, x);
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Money, weights, rounded figures: a value that a decimal with at most four
  // places reproduces exactly. For 1e-4 <= |x| < 1e11 the scaled value stays
  // far below 2^53, and decimals with d places lie more than two units in the
  // last place apart, so at most one of them rounds to f: the nearest one.
  // The first d for which it does gives the shortest text.
  double a = std::fabs(x);
  if (a >= 1e-4 && a < 1e11) {
    static const double scale[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
    static const uint64_t pow10[] = {1, 10, 100, 1000, 10000};
    for (int d = 0; d <= 4; ++d) {
      double m = std::nearbyint(a * scale[d]);
      if (m / scale[d] != a) continue;
      auto n = static_cast<uint64_t>(m);
      char buf[40];
      char* p = buf;
      if (x < 0) *p++ = '-';
      p = std::to_chars(p, buf + sizeof buf, n / pow10[d]).ptr;
      *p++ = '.';
      if (d == 0) {
        *p++ = '0';
      } else {
        uint64_t frac = n % pow10[d];
        for (int i = d - 1; i >= 0; --i) {
          p[i] = static_cast<char>('0' + frac % 10);
          frac /= 10;
        }
        p += d;
      }
      out.append(buf, p);
      return;
    }
  }
  const ShortestDigits d = shortest_digits(x);
  if (x < 0) out.push_back('-');
  // Positional when the decimal point lies within -4 < exp10 + 1 <= 16.
  const int decpt = d.exp10 + 1;
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out.append(d.digits, static_cast<std::size_t>(d.count));
    } else if (decpt >= d.count) {
      out.append(d.digits, static_cast<std::size_t>(d.count));
      out.append(static_cast<std::size_t>(decpt - d.count), '0');
      out += ".0";
    } else {
      out.append(d.digits, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(d.digits + decpt, static_cast<std::size_t>(d.count - decpt));
    }
    return;
  }
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  int e = d.exp10;
  out.push_back(e < 0 ? '-' : '+');
  if (e < 0) e = -e;
  if (e < 10) out.push_back('0');
  append_int(out, e);
}

std::string float_str(double x) {
  std::string out;
  append_float_str(out, x);
  return out;
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::string int_str(std::int64_t v) {
  std::string out;
  append_int(out, v);
  return out;
}

std::optional<double> parse_float(std::string_view text) {
  std::string s;
  if (!to_ascii_number_text(text, s) || s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  const std::string_view rest = std::string_view(s).substr(i);
  if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(rest, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  std::string clean;
  if (negative) clean.push_back('-');
  bool any_digits = false;
  if (i < s.size() && is_digit(s[i])) {
    i = scan_digits(s, i, clean);
    if (i == std::string::npos) return std::nullopt;
    any_digits = true;
  }
  if (i < s.size() && s[i] == '.') {
    clean.push_back('.');
    ++i;
    if (i < s.size() && is_digit(s[i])) {
      i = scan_digits(s, i, clean);
      if (i == std::string::npos) return std::nullopt;
      any_digits = true;
    }
  }
  if (!any_digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    i = scan_digits(s, i, clean);
    if (i == std::string::npos) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow gives inf, underflow zero.
    return strtod_c(clean.c_str());
  }
  if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string s;
  if (!to_ascii_number_text(text, s) || s.empty()) return std::nullopt;
  std::size_t i = 0;
  std::string clean;
  if (s[i] == '+' || s[i] == '-') {
    if (s[i] == '-') clean.push_back('-');
    ++i;
  }
  i = scan_digits(s, i, clean);
  if (i == std::string::npos || i != s.size()) return std::nullopt;
  std::int64_t value = 0;
  const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) return std::nullopt;
  return value;
}

double round_to(double x, int ndigits) {
  // Beyond these bounds every double is already rounded, or rounds to zero.
  constexpr int ndigits_max =
      static_cast<int>((std::numeric_limits<double>::digits - std::numeric_limits<double>::min_exponent) * 0.30103);
  constexpr int ndigits_min = -static_cast<int>((std::numeric_limits<double>::max_exponent + 1) * 0.30103);
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > ndigits_max) return x;
  if (ndigits < ndigits_min) return 0.0 * x;
  std::string text;
  if (ndigits >= 0) {
    // The exact binary value rounded half to even, as glibc's printf has it.
    append_fixed(text, x, ndigits);
  } else {
    // Exact integer digits of |x| (a double this large has no fraction
    // unless |x| < 2^52, whose fraction only decides ties below).
    std::string exact;
    append_printf(exact, "%.1100f", std::fabs(x));
    const std::size_t point = exact.find('.');
    std::string int_part = exact.substr(0, point);
    const bool fraction_nonzero = exact.find_first_not_of('0', point + 1) != std::string::npos;
    const std::size_t drop = static_cast<std::size_t>(-ndigits);
    if (int_part.size() < drop) {
      int_part.insert(0, drop - int_part.size(), '0');
    }
    const std::size_t keep = int_part.size() - drop;
    std::string kept = int_part.substr(0, keep);
    const std::string tail = int_part.substr(keep);
    const char first = tail[0];
    const bool rest_zero = tail.find_first_not_of('0', 1) == std::string::npos && !fraction_nonzero;
    const int last = kept.empty() ? 0 : kept.back() - '0';
    const bool up = first > '5' || (first == '5' && (!rest_zero || (last % 2 == 1)));
    if (up) {
      int k = static_cast<int>(kept.size()) - 1;
      while (k >= 0 && kept[static_cast<std::size_t>(k)] == '9') kept[static_cast<std::size_t>(k--)] = '0';
      if (k < 0)
        kept.insert(0, "1");
      else
        ++kept[static_cast<std::size_t>(k)];
    }
    if (kept.empty()) kept = "0";
    if (x < 0) text.push_back('-');
    text += kept;
    text += 'e';
    append_int(text, drop);
  }
  const double rounded = strtod_c(text.c_str());
  if (std::isinf(rounded)) throw std::overflow_error("rounded value too large to represent");
  return rounded;
}

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  double r = std::round(x);
  if (std::fabs(x - std::trunc(x)) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r;
}

std::int64_t round_to_int(double x) {
  if (std::isnan(x)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(x)) throw std::domain_error("cannot convert float infinity to integer");
  const double r = round_half_even(x);
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
    throw std::domain_error("integer out of range");
  }
  return static_cast<std::int64_t>(r);
}

void append_fixed(std::string& out, double x, int precision) {
  if (!std::isfinite(x)) {
    append_nonfinite(out, x);
    return;
  }
  // std::to_chars writes what printf's "%.*f" writes, without the switch of
  // the thread's locale around each number (the charts of the start page
  // write hundreds of them); printf takes what does not fit.
  if (precision >= 0) {
    char buf[128];
    const auto [end, error] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, precision);
    if (error == std::errc()) {
      out.append(buf, end);
      return;
    }
  }
  append_printf(out, "%.*f", precision, x);
}

std::string format_fixed(double x, int precision) {
  std::string out;
  append_fixed(out, x, precision);
  return out;
}

std::string format_general(double x, int precision) {
  std::string out;
  if (!std::isfinite(x)) {
    append_nonfinite(out, x);
    return out;
  }
  append_printf(out, "%.*g", precision, x);
  return out;
}

}  // namespace support
