#include "app/core/money.h"

#include <cmath>
#include <limits>
#include <optional>

#include "support/numbers.h"

namespace app {

Cents Cents::from_real(double euros) {
  if (std::isnan(euros)) return Cents();
  const double raw = euros * 100.0;
  // The largest double below 2^63.
  constexpr double most = 9223372036854774784.0;
  if (raw >= most) return Cents(std::numeric_limits<std::int64_t>::max());
  if (raw <= -most) return Cents(std::numeric_limits<std::int64_t>::min() + 1);
  // Beyond 1e13 euros a double has no cents left to round.
  if (std::abs(euros) >= 1e13) return Cents(static_cast<std::int64_t>(std::round(raw)));
  // Below 1e11 euros the fifteen digits below move the product by at most
  // half a thousandth of a cent: a product farther than a hundredth of a
  // cent from a half cent rounds the same without them, and lists of many
  // amounts are spared writing and reading each one as text.
  if (std::abs(euros) < 1e11 && std::abs(raw - std::floor(raw) - 0.5) > 0.01)
    return Cents(static_cast<std::int64_t>(std::round(raw)));
  // Fifteen significant digits drop the binary noise of the product, so
  // that a half cent written in decimal rounds as written.
  const std::optional<double> scaled = support::parse_float(support::format_general(raw, 15));
  return Cents(static_cast<std::int64_t>(std::round(scaled.value_or(raw))));
}

Cents Cents::from_real_half_even(double euros) {
  if (!std::isfinite(euros) || std::abs(euros) >= 1e13) return from_real(euros);
  constexpr int cent_digits = 2;
  return from_real(support::round_to(euros, cent_digits));
}

}  // namespace app
