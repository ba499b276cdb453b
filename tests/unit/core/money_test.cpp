// Amounts as whole cents: the one conversion from and to the REAL columns,
// exact sums, and the German notation of an amount.
#include "app/core/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "app/core/numbers.h"

namespace {

using app::Cents;
using app::numbers::format_money_de;
using app::numbers::MONEY_MAX;
using app::numbers::round_cents;

// Euros as stored or computed, and the cents they book: a half cent away
// from zero as the amount reads in decimal, whatever its binary value.
TEST(Cents, FromRealRoundsAHalfCentAwayFromZeroAsWritten) {
  struct Case {
    double euros;
    long long cents;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {12.34, 1234},
      {1.005, 101},  // binary 1.00499999...
      {0.335, 34},
      {2.675, 268},
      {-2.675, -268},
      {0.125, 13},
      {-0.125, -13},
      {12.345, 1235},
      {-12.345, -1235},
      {0.1 + 0.2, 30},
      {3 * 0.335, 101},
      {10.0 / 3, 333},
      {-10.0 / 3, -333},
      {-0.001, 0},
      {-0.005, -1},
      {0.0049, 0},
      {0.0051, 1},
      {1e-320, 0},
      {19.99 * 3, 5997},
      {99999.995, 10000000},
      {-99999.995, -10000000},
      {1234567.125, 123456713},
      // Near the largest amount a field or a document takes.
      {MONEY_MAX, 1000000000},
      {-MONEY_MAX, -1000000000},
      {MONEY_MAX - 0.01, 999999999},
      {9999999.995, 1000000000},
      {9999999.994, 999999999},
      {MONEY_MAX + 0.005, 1000000001},
      {98765432.104, 9876543210},
      {1e11 + 0.125, 10000000000013},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Cents::from_real(c.euros).cents(), c.cents) << c.euros;
    // The same cents as the rounding of document amounts has always given.
    EXPECT_EQ(Cents::from_real(c.euros).to_real(), round_cents(c.euros)) << c.euros;
  }
  EXPECT_EQ(Cents::from_real(std::nan("")), Cents());
  EXPECT_EQ(Cents::from_real(std::numeric_limits<double>::infinity()).cents(), std::numeric_limits<long long>::max());
  EXPECT_LT(Cents::from_real(-std::numeric_limits<double>::infinity()), Cents::from_real(-1e15));
}

// A computed fee rounds the exact binary value, an exact tie to the even
// cent, as the cancellation rules state it; on amounts already in cents and
// their sums it is from_real.
TEST(Cents, HalfEvenRoundsTheExactValue) {
  struct Case {
    double euros;
    long long cents;
  } cases[] = {
      {0.125, 12},     {0.375, 38},  {-0.125, -12},           {16.665, 1666},
      {2.675, 267},    {1.005, 100}, {0.25 * 50 / 100.0, 12}, {12.34, 1234},
      {0.1 + 0.2, 30}, {-0.001, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Cents::from_real_half_even(c.euros).cents(), c.cents) << c.euros;
  for (long long k = -100000; k <= 100000; k += 13) {
    const double sum = Cents::of(k).to_real() + Cents::of(k / 3).to_real() - Cents::of(k / 7).to_real();
    EXPECT_EQ(Cents::from_real_half_even(sum), Cents::from_real(sum)) << sum;
  }
}

// What a REAL column holds reads back as the cents it was written from, and
// is the very double a rounded euro amount always was.
TEST(Cents, StoredAmountsReadBackByteForByte) {
  for (long long k = -200000; k <= 200000; k += 7) {
    const Cents c = Cents::of(k);
    EXPECT_EQ(Cents::from_real(c.to_real()), c) << k;
    EXPECT_EQ(c.to_real(), round_cents(static_cast<double>(k) / 100.0)) << k;
  }
  for (const long long k : {999999999LL, 1000000000LL, -1000000000LL, 123456789012LL}) {
    EXPECT_EQ(Cents::from_real(Cents::of(k).to_real()).cents(), k);
  }
  // No negative zero reaches a column.
  EXPECT_FALSE(std::signbit(Cents::from_real(-0.001).to_real()));
}

// Lines summed in cents give the total that summing the rounded euros and
// rounding the sum gave, for short and long lists of awkward amounts.
TEST(Cents, SumsOfLinesMatchTheRoundedSumOfRoundedLines) {
  const std::vector<std::vector<double>> lists = {
      {0.1, 0.2},
      {0.1, 0.2, 0.3, -0.6},
      {19.99, 19.99, 19.99, 4.95},
      {1.005, 2.675, 0.335, 0.125, -1.005},
      std::vector<double>(1000, 0.1),
      std::vector<double>(777, 12.345),
      std::vector<double>(10, 999999.995),
      {MONEY_MAX, -MONEY_MAX, 0.01},
  };
  for (const auto& lines : lists) {
    Cents total;
    double euros = 0;
    for (const double line : lines) {
      total += Cents::from_real(line);
      euros += round_cents(line);
    }
    EXPECT_EQ(total.to_real(), round_cents(euros)) << lines.size() << " lines from " << lines.front();
  }
  EXPECT_EQ(Cents::of(1999) * 3, Cents::of(5997));
  EXPECT_EQ(2 * Cents::of(-5), -Cents::of(10));
  EXPECT_EQ(Cents::of(100) - Cents::of(250), Cents::of(-150));
  EXPECT_LT(Cents::of(-1), Cents());
}

// An amount in cents shows as its euros always showed.
TEST(Cents, GermanNotationAsTheEurosShow) {
  for (const double euros : {0.0, -0.001, 0.1 + 0.2, 1234.5, -1234.567, 1.005, 9999999.995, MONEY_MAX})
    EXPECT_EQ(format_money_de(Cents::from_real(euros)), format_money_de(round_cents(euros))) << euros;
  EXPECT_EQ(format_money_de(Cents::of(123456789)), "1.234.567,89");
  EXPECT_EQ(format_money_de(Cents::of(-1)), "-0,01");
  EXPECT_EQ(format_money_de(Cents()), "0,00");
  EXPECT_EQ(app::numbers::format_euro_de(Cents::of(1250)), "12,50 €");
}

}  // namespace
