#pragma once
// Numbers written and read as text: the shortest text of a double, reading
// decimal and whole numbers, rounding half to even on the exact binary value,
// and fixed-point and general ("%.Nf" / "%g") notation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// A double as the shortest text that reads back as the
// same double, "120.0", "0.1", "1e-07", "1e+16", "1.5e+300", "inf", "-inf", "nan", "-0.0".
std::string float_str(double x);
void append_float_str(std::string& out, double x);

// Decimal digits of an integer, "-42".
std::string int_str(std::int64_t v);
void append_int(std::string& out, std::int64_t v);

// A decimal number read from text: white space (also Unicode) at both ends ignored, optional
// sign, digits with single underscores between them, optional point and
// exponent, "inf", "infinity", "nan" in any letter case. Unicode decimal digits
// count as digits. nullopt when the text is not such a number.
std::optional<double> parse_float(std::string_view text);

// A whole number read from text in base 10: white space at both ends, optional sign, digits
// with single underscores between them. nullopt when the text is not such a
// number or the value does not fit into 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);

// `x` rounded to `ndigits` places: the exact value of the double rounded to ndigits
// decimal places (negative: to tens, hundreds, ...), an exact tie to the even
// digit; round_to(2.675, 2) == 2.67. inf and nan come back unchanged.
// Throws std::overflow_error when the rounded value does not fit into a double.
double round_to(double x, int ndigits);

// The nearest whole number, a half to the even one (half-to-even rounding).
double round_half_even(double x);
// The same as an integer; throws std::domain_error for inf, nan and values beyond 64 bits.
std::int64_t round_to_int(double x);

// printf's "%.*f": fixed point with `precision` decimals, exact value, ties to
// even; "inf", "-inf", "nan".
std::string format_fixed(double x, int precision = 6);
void append_fixed(std::string& out, double x, int precision = 6);

// "%.*g": at most `precision` significant digits, trailing zeros
// dropped, exponent form ("1.23457e+06", "1e-05") when the exponent is below -4
// or at least the precision.
std::string format_general(double x, int precision = 6);

}  // namespace support
