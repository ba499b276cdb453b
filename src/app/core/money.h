#pragma once
// An amount of money as whole cents: what is booked, printed as a total or
// typed into a money field. Sums and differences of amounts are exact, so
// that printed lines add up to the printed total without rounding on the
// way. The database keeps amounts as REAL euros; from_real and to_real are
// the one conversion between the two (a sum over many rows that SQL adds up
// reads each amount in the same way, db::cents_sql). Values that are no booked amount (the
// price of one piece of a fraction of an article, a price suggestion, the
// suggested total of a form) stay doubles and become Cents where they enter
// a document.

#include <compare>
#include <cstdint>
#include <optional>

namespace app {

class Cents {
 public:
  constexpr Cents() = default;
  static constexpr Cents of(std::int64_t cents) { return Cents(cents); }

  // Euros rounded to whole cents, a half cent away from zero as the amount
  // reads in decimal (1.005 -> 1.01 €, 0.335 -> 0.34 €, -2.675 -> -2.68 €).
  // Not a number counts as nothing; amounts beyond what 64 bits of cents
  // hold (and infinities) are held at the largest amount of that sign.
  static Cents from_real(double euros);
  // The exact binary value of a computed amount (a share of a percentage)
  // rounded to the nearest cent, an exact tie to the even cent: 0.125 ->
  // 0.12 €, 0.375 -> 0.38 €, and 16.665, held slightly below, -> 16.66 €.
  // The rule the cancellation fees are stated in; equal to from_real for
  // every sum and difference of amounts already in cents.
  static Cents from_real_half_even(double euros);
  // The amount in euros as a REAL column stores it: the double nearest to
  // the amount written with two decimals.
  double to_real() const { return cents_ == 0 ? 0.0 : static_cast<double>(cents_) / 100.0; }

  constexpr std::int64_t cents() const { return cents_; }

  friend constexpr Cents operator+(Cents a, Cents b) { return Cents(a.cents_ + b.cents_); }
  friend constexpr Cents operator-(Cents a, Cents b) { return Cents(a.cents_ - b.cents_); }
  friend constexpr Cents operator-(Cents a) { return Cents(-a.cents_); }
  friend constexpr Cents operator*(Cents a, std::int64_t n) { return Cents(a.cents_ * n); }
  friend constexpr Cents operator*(std::int64_t n, Cents a) { return Cents(a.cents_ * n); }
  constexpr Cents& operator+=(Cents b) {
    cents_ += b.cents_;
    return *this;
  }
  constexpr Cents& operator-=(Cents b) {
    cents_ -= b.cents_;
    return *this;
  }
  friend constexpr bool operator==(Cents, Cents) = default;
  friend constexpr std::strong_ordering operator<=>(Cents, Cents) = default;

 private:
  constexpr explicit Cents(std::int64_t cents) : cents_(cents) {}
  std::int64_t cents_ = 0;
};

// An amount that may be missing (a field left empty) as its REAL column
// takes it.
inline std::optional<double> to_real(std::optional<Cents> amount) {
  return amount ? std::optional<double>(amount->to_real()) : std::nullopt;
}
// And back: an amount in euros that may be missing, in whole cents.
inline std::optional<Cents> from_real(std::optional<double> euros) {
  return euros ? std::optional<Cents>(Cents::from_real(*euros)) : std::nullopt;
}

}  // namespace app
