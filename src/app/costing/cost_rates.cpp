/*
 * Calculates what a print part costs from its print data and the shop's rates. settings_rates and
 * order_rates fill the same CostRates, which item_costs then reads by key. Each cost term is
 * rounded to cents before it enters a sum, so the totals agree with the terms shown. A missing
 * figure stays "no value" and is not turned into a cost of zero.
 */
#include "app/costing/cost_rates.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/db/connection.h"
#include "sql/row.h"

namespace app::costing {

namespace {

// The position in RATE_COLUMNS is also the position in CostRates::values, so both must keep the
// same order.
std::size_t rate_index(std::string_view key) {
  for (std::size_t i = 0; i < RATE_COLUMNS.size(); ++i) {
    if (RATE_COLUMNS[i] == key) return i;
  }
  throw std::out_of_range("unknown cost rate: " + std::string(key));
}

}  // namespace

std::optional<double>& CostRates::operator[](std::string_view key) {
  return values[rate_index(key)];
}

const std::optional<double>& CostRates::operator[](std::string_view key) const {
  return values[rate_index(key)];
}

std::array<std::pair<std::string_view, std::optional<double>>, 8> CostBreakdown::items() const {
  return {{{"material_cost", material_cost},
           {"electricity_cost", electricity_cost},
           {"machine_cost", machine_cost},
           {"buffer_cost", buffer_cost},
           {"labor_cost", labor_cost},
           {"packaging_cost", packaging_cost},
           {"print_cost", print_cost},
           {"self_cost", self_cost}}};
}

CostRates settings_rates(sql::Connection& db) {
  CostRates rates;
  for (std::size_t i = 0; i < RATE_COLUMNS.size(); ++i) rates.values[i] = db::get_setting_float(db, RATE_COLUMNS[i]);
  return rates;
}

CostRates order_rates(const sql::Row& order) {
  CostRates rates;
  for (std::size_t i = 0; i < RATE_COLUMNS.size(); ++i) {
    const auto index = order.index_of(RATE_COLUMNS[i]);
    if (!index) continue;
    const sql::Value& value = order[*index];
    // The columns are REAL; a hand-edited text or blob counts as no value.
    if (value.is_number()) rates.values[i] = value.as_double();
  }
  return rates;
}

double value_or_zero(std::optional<double> value) {
  return value && *value != 0 ? *value : 0.0;
}

std::optional<double> cent(std::optional<double> value) {
  if (!value) return std::nullopt;
  // Exactly this order of double operations; the small addend lifts decimal
  // halves that lie just below the half in binary.
  double x = *value * 100;
  // For 1.005 the product is 100.49999999999999; adding 0.5 stays just below 101, and the small
  // addend lifts it over, so floor gives 101 and the result is 1.01.
  x = x + 0.5;
  x = x + 0.0000001;
  return std::floor(x) / 100;
}

std::optional<double> with_markup(std::optional<double> self_cost, std::optional<double> markup_percent) {
  if (!self_cost) return std::nullopt;
  // A self cost of 10 with a markup of 25 gives 12.50.
  return cent(*self_cost * (1 + markup_percent.value_or(0) / 100));
}

CostBreakdown item_costs(const PrintItem& item, std::optional<double> power_watts,
                         std::optional<double> electricity_price, const CostRates& rates, std::int64_t part_count,
                         bool own) {
  const auto grams = item.filament_grams;
  const auto price = item.filament_price_per_kg;
  const auto hours = item.print_time_hours;

  CostBreakdown result;
  // 50 g at 20 per kg gives 1.00. Zero grams is a known figure and gives a cost of 0, not a
  // missing one.
  if (grams && price) result.material_cost = cent((*grams / 1000) * *price);
  if (hours && power_watts && electricity_price)
    result.electricity_cost = cent(((*hours * *power_watts) / 1000) * *electricity_price);
  const double machine_rate = value_or_zero(rates[MACHINE_RATE_KEY]);
  if (hours && machine_rate > 0) result.machine_cost = cent(*hours * machine_rate);

  // Without a single print term the part has no cost at all; labour and packaging alone do not
  // produce one.
  if (!result.material_cost && !result.electricity_cost && !result.machine_cost) return result;

  // The argument always holds a value, so cent does too and may be dereferenced. Rounding the sum
  // again removes binary residue from the addition.
  const double print_cost =
      *cent((result.material_cost.value_or(0) + result.electricity_cost.value_or(0)) + result.machine_cost.value_or(0));
  result.print_cost = print_cost;
  if (own) {
    result.self_cost = print_cost;
    return result;
  }

  // The buffer is a percentage of the print cost only, not of labour or packaging: 4.00 at 10 %
  // adds 0.40.
  const double buffer_rate = value_or_zero(rates[FAILURE_BUFFER_KEY]);
  if (buffer_rate > 0) result.buffer_cost = cent((print_cost * buffer_rate) / 100);

  const auto minutes = item.labor_minutes;
  const double labor_rate = value_or_zero(rates[LABOR_RATE_KEY]);
  if (minutes && *minutes != 0 && labor_rate > 0) result.labor_cost = cent((*minutes / 60) * labor_rate);

  // 3.00 of packaging over 4 parts is 0.75 each. The lower bound of 1 prevents a division by zero
  // when there are no parts.
  const double packaging = value_or_zero(rates[PACKAGING_KEY]);
  if (packaging > 0)
    result.packaging_cost = cent(packaging / static_cast<double>(std::max<std::int64_t>(1, part_count)));

  result.self_cost = cent(((print_cost + result.buffer_cost.value_or(0)) + result.labor_cost.value_or(0)) +
                          result.packaging_cost.value_or(0));
  return result;
}

}  // namespace app::costing
