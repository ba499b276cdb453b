/*
 * Checks how numbers become text, how text becomes numbers and how doubles are rounded. Fixed
 * tables come first and state the expected result of each corner by hand. The last two tests then
 * send many values to a real Python through the oracle and compare text with text and doubles bit
 * by bit. Those two are skipped when the interpreter is not there, so the tables must be able to
 * stand on their own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "python_oracle.h"
#include "support/numbers.h"

using namespace support;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Comparing bits is stricter than ==: it tells -0.0 from 0.0 and accepts no neighbouring double as
// equal.
std::uint64_t bits_of(double x) {
  return std::bit_cast<std::uint64_t>(x);
}
double from_bits(std::uint64_t b) {
  return std::bit_cast<double>(b);
}

// Doubles that exercise the formatting and rounding corners, plus random ones.
std::vector<double> sample_doubles() {
  // The list mixes the places where notation changes (1e-4 and 1e-5, 1e15 and 1e16), the ends of
  // the range (5e-324, 1.7976931348623157e308), and values that look like ties when rounded to two
  // places, such as 2.675 and 0.125.
  std::vector<double> v = {
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.1,
      0.2,
      0.3,
      1.5,
      2.5,
      2.675,
      1.005,
      0.125,
      0.375,
      16.665,
      0.0625,
      120.0,
      1e-4,
      1e-5,
      1e-7,
      1.2345e-5,
      123456789012345.6,
      1e15,
      9999999999999998.0,
      1e16,
      1.5e16,
      1e22,
      1e300,
      1.7976931348623157e308,
      5e-324,
      2.2250738585072014e-308,
      1234567.0,
      123456.5,
      999999.5,
      0.00001234,
      19.9,
      1234.5,
      25.37,
      0.25,
      219.96,
      4.35,
      1.0 / 3.0,
      2.0 / 3.0,
      100.0,
      0.5,
      -0.5,
      -2.5,
      3.5,
      1e6,
      1e-6,
      12.0,
      20.0,
      1e100,
      123.456,
      0.045,
      0.055,
      1.125,
      1.375,
      1234567890123456789.0,
  };
  // With a fixed seed a failure can be repeated by running the test again.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> money(-10000.0, 10000.0);
  std::uniform_int_distribution<int> cents(0, 1000000);
  // Raw 64-bit patterns spread over all exponents, so very large and very small numbers turn up
  // that the money range would hardly ever give.
  for (int i = 0; i < 300; ++i) v.push_back(from_bits(rng()));
  for (int i = 0; i < 300; ++i) v.push_back(money(rng));
  // Thousandths often end in a 5 at the third place, but few of them are exact in binary: 2675 /
  // 1000.0 is stored a little below 2.675, so it is no real tie.
  for (int i = 0; i < 300; ++i) v.push_back(cents(rng) / 1000.0);
  // Eighths are exact in binary, so these are real ties at two places: 1 / 8.0 is exactly 0.125
  // and only the half-even rule decides.
  for (int i = 0; i < 100; ++i) v.push_back(cents(rng) / 8.0);
  // Random bit patterns can be NaNs with arbitrary sign and payload. They are dropped here, and
  // one known NaN is added below together with both infinities.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  v.push_back(inf);
  v.push_back(-inf);
  v.push_back(nan_value);
  return v;
}

}  // namespace

TEST(FloatStr, KnownTexts) {
  // The text is the shortest one that reads back as the same double, so 0.1 + 0.2 needs all 17
  // digits while 0.1 needs one. Exponents start at 1e16 and below 0.0001: 1e15 is still written
  // out, 0.00001 becomes "1e-05". Whole numbers keep ".0", zero keeps its sign and a NaN loses it.
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {120.0, "120.0"},
      {0.1, "0.1"},
      {1e-7, "1e-07"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e300, "1.5e+300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan_value, "nan"},
      {-nan_value, "nan"},
      {12.0, "12.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {-2.5, "-2.5"},
      {9999999999999998.0, "9999999999999998.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_str(c.x), c.text) << c.text;
}

TEST(IntStr, Digits) {
  EXPECT_EQ(int_str(0), "0");
  EXPECT_EQ(int_str(-42), "-42");
  // The smallest value has no positive counterpart in 64 bits, so code that negates first and then
  // writes digits would overflow here.
  EXPECT_EQ(int_str(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  std::string s = "n=";
  append_int(s, 7);
  EXPECT_EQ(s, "n=7");
}

TEST(ParseFloat, AcceptsEveryDecimalForm) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"1.5", 1.5},           {"  2.5\n", 2.5},
      {"1_000", 1000.0},      {"1_000.000_1", 1000.0001},
      {"+.5", 0.5},           {"5.", 5.0},
      {"-1e3", -1000.0},      {"1E-2", 0.01},
      {"1e1_0", 1e10},        {"\u00a012\u3000", 12.0},
      {"\u0661\u0662", 12.0}, {"1e400", inf},
      {"-1e400", -inf},       {"1e-400", 0.0},
      {"inf", inf},           {"-Infinity", -inf},
      {"+iNf", inf},          {"0.1", 0.1},
      {"00012", 12.0},
  };
  for (const auto& c : cases) {
    const auto got = parse_float(c.text);
    // This has to stop the test on failure, because the next line reads the value inside the
    // optional.
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(bits_of(*got), bits_of(c.value)) << c.text;
  }
  // NaNs get their own loop because a NaN equals nothing, not even itself, and its bits are not
  // fixed by the text.
  for (const char* t : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto got = parse_float(t);
    ASSERT_TRUE(got.has_value()) << t;
    EXPECT_TRUE(std::isnan(*got)) << t;
  }
}

TEST(ParseFloat, RefusesNonNumbers) {
  for (const char* t :
       {"",  "  ",   "abc",   "1,5", "1__0",    "_1",   "1_",  "1_.5", "1._5", "1e",        "e5",    ".",
        "+", "0x10", "1.5.2", "1 2", "infinit", "nana", "1e+", "1e_5", "--1",  "1\u00a0 2", "\u00bd"}) {
    EXPECT_FALSE(parse_float(t).has_value()) << '"' << t << '"';
  }
}

TEST(ParseInt, Table) {
  // The two limits of the 64-bit range are accepted, and one more than the largest is refused
  // instead of wrapping or being clamped. A sign must touch its digits, so "- 1" fails, and a text
  // that is a valid float, such as "1.0" or "1e3", is still no integer.
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"42", 42},
      {" -7 ", -7},
      {"+3", 3},
      {"1_000", 1000},
      {"007", 7},
      {"\u0663", 3},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1e3", std::nullopt},
      {"- 1", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.value) << c.text;
}

TEST(Round, HalfEvenOnExactValue) {
  // The stored binary value decides, not the decimal text. 2.675 is stored slightly below and
  // gives 2.67, while 0.125 is an exact tie and goes to the even digit, 0.12. A negative count
  // rounds left of the point: 1225.0 with -1 is a tie and gives 1220.0, but 1225.0001 is past it
  // and gives 1230.0. Extreme counts must not break anything: 400 leaves the number alone, -400
  // gives zero.
  const struct {
    double x;
    int n;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},        {1.005, 2, 1.0},    {0.125, 2, 0.12},     {0.375, 2, 0.38},        {16.665, 2, 16.66},
      {0.0625, 2, 0.06},       {25.37, 1, 25.4},   {0.25, 1, 0.2},       {219.96, 1, 220.0},      {2.5, 0, 2.0},
      {3.5, 0, 4.0},           {-2.5, 0, -2.0},    {1234.5, -1, 1230.0}, {1235.0, -1, 1240.0},    {1225.0, -1, 1220.0},
      {1225.0001, -1, 1230.0}, {15.0, -1, 20.0},   {25.0, -1, 20.0},     {-25.0, -1, -20.0},      {49.0, -2, 0.0},
      {50.0, -2, 0.0},         {150.0, -2, 200.0}, {1e300, -301, 0.0},   {123.456, 400, 123.456}, {123.456, -400, 0.0},
      {-0.0, 2, -0.0},
  };
  for (const auto& c : cases) {
    // Only the bits can show that rounding -0.0 keeps its sign.
    EXPECT_EQ(bits_of(round_to(c.x, c.n)), bits_of(c.want)) << c.x << " " << c.n;
  }
  EXPECT_TRUE(std::isinf(round_to(inf, 2)));
  EXPECT_TRUE(std::isnan(round_to(nan_value, 2)));
  // To the nearest 1e308 this would be 2e308, which is above the largest double of about 1.8e308,
  // so it throws rather than returning infinity.
  EXPECT_THROW(round_to(1.7e308, -308), std::overflow_error);
}

TEST(Round, ToWholeNumbers) {
  // 2.4999999999999996 and 2.5000000000000004 are the doubles right next to the tie at 2.5.
  // 4503599627370497.0 is 2^52 + 1, where doubles have no fraction left; adding 0.5 and cutting
  // off would turn it into ...498.
  const struct {
    double x;
    double want;
  } cases[] = {{0.5, 0.0},
               {1.5, 2.0},
               {2.5, 2.0},
               {-0.5, -0.0},
               {-1.5, -2.0},
               {2.4999999999999996, 2.0},
               {2.5000000000000004, 3.0},
               {4503599627370497.0, 4503599627370497.0},
               {-3.7, -4.0}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.x), c.want) << c.x;
  EXPECT_EQ(round_to_int(2.5), 2);
  EXPECT_EQ(round_to_int(1.5), 2);
  EXPECT_EQ(round_to_int(-0.5), 0);
  // NaN, infinity and 1e19, which is past the signed 64-bit limit of about 9.22e18, have no
  // integer to return, so each one throws.
  EXPECT_THROW(round_to_int(nan_value), std::domain_error);
  EXPECT_THROW(round_to_int(inf), std::domain_error);
  EXPECT_THROW(round_to_int(1e19), std::domain_error);
}

TEST(FormatFixedAndGeneral, KnownTexts) {
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(19.9, 2), "19.90");
  // Unlike a NaN, a zero keeps its minus sign in the fixed form.
  EXPECT_EQ(format_fixed(-0.0, 2), "-0.00");
  EXPECT_EQ(format_fixed(0.5, 0), "0");
  EXPECT_EQ(format_fixed(1.5, 0), "2");
  EXPECT_EQ(format_fixed(-nan_value, 2), "nan");
  EXPECT_EQ(format_fixed(-inf, 2), "-inf");
  // The double nearest to 1e50 is not exactly 1e50, and its exact value is printed with every
  // digit. The text is far longer than for ordinary amounts, which matters to anyone who changes
  // how it is buffered.
  EXPECT_EQ(format_fixed(1e50, 2), "100000000000000007629769841091887003294964970946560.00");
  // Six significant digits are the default, and trailing zeros are dropped. Rounding comes before
  // the choice of notation: 999999.5 rounds to 1000000, which has seven digits, so it is written
  // "1e+06", while 100000.0 stays "100000".
  const struct {
    double x;
    const char* text;
  } general[] = {{2.0, "2"},          {2.5, "2.5"},       {1234567.0, "1.23457e+06"},
                 {0.00001, "1e-05"},  {0.0001, "0.0001"}, {1.23456789, "1.23457"},
                 {0.125, "0.125"},    {45.0, "45"},       {100000.0, "100000"},
                 {1e6, "1e+06"},      {-0.0, "-0"},       {nan_value, "nan"},
                 {-nan_value, "nan"}, {inf, "inf"},       {999999.5, "1e+06"}};
  for (const auto& c : general) EXPECT_EQ(format_general(c.x), c.text) << c.text;
  // 1234.5678 has four digits before the point, more than the three asked for, so the exponent
  // form is used.
  EXPECT_EQ(format_general(1234.5678, 3), "1.23e+03");
  // A precision of 0 is treated as 1; otherwise no digit would be left to print.
  EXPECT_EQ(format_general(0.5, 0), "0.5");
}

TEST(NumbersAgainstPython, FormattingAndRounding) {
  // The macro returns from the function it stands in, so it must be in the test body itself and
  // before the first call of the oracle.
  SKIP_WITHOUT_PYTHON();
  const auto values = sample_doubles();
  support::json::Value in = support::json::Value::array();
  // Doubles travel as 64-bit integers because JSON has no standard form for infinity or NaN; this
  // also rules out that the transport itself changes a digit.
  for (double x : values) in.push_back(bits_of(x));
  // The program turns each pattern back into a double and answers with one object per value.
  // Rounded results return as bit patterns under the digit count as key, and where Python raises
  // OverflowError the text 'overflow' takes their place.
  const auto out = oracle::run(R"(
import struct, math
def f(b): return struct.unpack('<d', struct.pack('<Q', b))[0]
def bits(x): return struct.unpack('<Q', struct.pack('<d', x))[0]
res = []
for b in cases:
    x = f(b)
    r = {'repr': repr(x), 'str': str(x), 'f2': '%.2f' % x, 'f0': '%.0f' % x, 'f3': '%.3f' % x,
         'g': '%g' % x, 'g3': '%.3g' % x, 'g12': '%.12g' % x}
    rounds = {}
    for n in (-3, -1, 0, 1, 2, 3, 5):
        try: rounds[str(n)] = bits(round(x, n))
        except OverflowError: rounds[str(n)] = 'overflow'
    r['round'] = rounds
    r['back'] = bits(float(repr(x)))
    res.append(r)
print(json.dumps(res))
)",
                               in);
  // The answers are matched by position, so the loop makes sense only if both lists are equally
  // long.
  ASSERT_EQ(out.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double x = values[i];
    const auto& r = out[i];
    const std::string tag = r["repr"].get<std::string>();
    EXPECT_EQ(float_str(x), tag);
    EXPECT_EQ(float_str(x), r["str"].get<std::string>());
    EXPECT_EQ(format_fixed(x, 2), r["f2"].get<std::string>()) << tag;
    EXPECT_EQ(format_fixed(x, 0), r["f0"].get<std::string>()) << tag;
    EXPECT_EQ(format_fixed(x, 3), r["f3"].get<std::string>()) << tag;
    EXPECT_EQ(format_general(x), r["g"].get<std::string>()) << tag;
    EXPECT_EQ(format_general(x, 3), r["g3"].get<std::string>()) << tag;
    EXPECT_EQ(format_general(x, 12), r["g12"].get<std::string>()) << tag;
    // Writing and reading back must give the same double. NaN is left out, since its text "nan"
    // carries no sign or payload to restore.
    if (!std::isnan(x)) {
      const auto back = parse_float(float_str(x));
      ASSERT_TRUE(back.has_value()) << tag;
      EXPECT_EQ(bits_of(*back), bits_of(x)) << tag;
    }
    // JSON keys are text, so the digit count is converted back, "-3" to -3. The text result must
    // be handled first, because reading it as a number would fail.
    for (const auto& [n, want] : r["round"].items()) {
      const int nd = std::stoi(n);
      if (want.is_string()) {
        EXPECT_THROW(round_to(x, nd), std::overflow_error) << tag << " " << n;
      } else if (std::isnan(x)) {
        EXPECT_TRUE(std::isnan(round_to(x, nd)));
      } else {
        EXPECT_EQ(bits_of(round_to(x, nd)), want.get<std::uint64_t>()) << tag << " round " << n;
      }
    }
  }
}

TEST(NumbersAgainstPython, Parsing) {
  SKIP_WITHOUT_PYTHON();
  const std::vector<std::string> texts = {
      "1",
      "-1",
      "1.5",
      " 1.5 ",
      "1_0",
      "1__0",
      "_1",
      "1_",
      "1.",
      ".1",
      ".",
      "1e5",
      "1E+05",
      "1e-5_0",
      "1e",
      "inf",
      "-INF",
      "Infinity",
      "+infinity",
      "nan",
      "-nAn",
      "infinit",
      "0x1A",
      "1,5",
      "\t\n 42\r\x0b\x0c",
      "\u2003 7 \u2003",
      "\u00a07",
      "\u200b7",
      "\u0665",
      "\u0967\u0968",
      "\u00b2",
      "1e400",
      "-1e400",
      "1e-400",
      "2.2250738585072011e-308",
      "0.000_1",
      "1_2.3_4e1_0",
      "12abc",
      "",
      " ",
      "+",
      "-",
      "++1",
      "1e1.5",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "00",
      "-0",
      "0_0",
      "1 000",
      "\x1c"
      "5\x1f",
      "\u180e5",
      "\u20285\u2029",
      "\u00855",
      std::string("3\0", 2),
  };
  support::json::Value in = texts;
  // The JSON type carries the verdict for float: null for refused, the text 'nan' for NaN, an
  // integer for the bits. Python integers have no upper limit, so values outside 64 bits are
  // turned into None here; 9223372036854775808 then matches the refusal that parse_int gives.
  const auto out = oracle::run(R"(
import struct
def bits(x): return struct.unpack('<Q', struct.pack('<d', x))[0]
res = []
for t in cases:
    r = {}
    try:
        v = float(t)
        r['float'] = 'nan' if v != v else bits(v)
    except ValueError: r['float'] = None
    try:
        v = int(t)
        r['int'] = v if -2**63 <= v < 2**63 else None
    except ValueError: r['int'] = None
    res.append(r)
print(json.dumps(res))
)",
                               in);
  ASSERT_EQ(out.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto f = parse_float(texts[i]);
    const auto& want_f = out[i]["float"];
    if (want_f.is_null()) {
      EXPECT_FALSE(f.has_value()) << "float(" << texts[i] << ")";
    } else {
      // The branches below read the optional, so a missing value has to end the test here.
      ASSERT_TRUE(f.has_value()) << "float(" << texts[i] << ")";
      if (want_f.is_string())
        EXPECT_TRUE(std::isnan(*f));
      else
        EXPECT_EQ(bits_of(*f), want_f.get<std::uint64_t>()) << texts[i];
    }
    const auto n = parse_int(texts[i]);
    const auto& want_n = out[i]["int"];
    if (want_n.is_null())
      EXPECT_FALSE(n.has_value()) << "int(" << texts[i] << ")";
    else
      EXPECT_EQ(n, want_n.get<std::int64_t>()) << "int(" << texts[i] << ")";
  }
}
