#pragma once
// What a print costs: the four cost rates the shop sets once (machine hour,
// failure buffer, labour hour, packaging per order), read from the settings
// or from an order on which they were frozen, the rounding of money to cents
// and the cost breakdown of one print part. Pure functions except
// settings_rates, which reads the caller's connection; nothing commits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::costing {

// Each key is both the settings key and the column of the table `orders`.
inline constexpr std::string_view MACHINE_RATE_KEY = "machine_rate_per_hour";
inline constexpr std::string_view FAILURE_BUFFER_KEY = "failure_buffer_percent";
inline constexpr std::string_view LABOR_RATE_KEY = "labor_rate_per_hour";
inline constexpr std::string_view PACKAGING_KEY = "packaging_cost_per_order";

inline constexpr std::array<std::string_view, 4> RATE_COLUMNS = {MACHINE_RATE_KEY, FAILURE_BUFFER_KEY, LABOR_RATE_KEY,
                                                                 PACKAGING_KEY};

// The four rates in the order of RATE_COLUMNS; each a number or no value.
struct CostRates {
  std::array<std::optional<double>, 4> values{};

  // The rate of one key of RATE_COLUMNS; throws std::out_of_range for others.
  std::optional<double>& operator[](std::string_view key);
  const std::optional<double>& operator[](std::string_view key) const;
  bool operator==(const CostRates&) const = default;
};

// The print data of one part; a missing figure is no value.
struct PrintItem {
  std::optional<double> filament_grams;
  std::optional<double> filament_price_per_kg;
  std::optional<double> print_time_hours;
  std::optional<double> labor_minutes;
};

// The cost terms of one part in euros, each rounded by cent, or no value.
struct CostBreakdown {
  std::optional<double> material_cost;
  std::optional<double> electricity_cost;
  std::optional<double> machine_cost;
  std::optional<double> buffer_cost;
  std::optional<double> labor_cost;
  std::optional<double> packaging_cost;
  std::optional<double> print_cost;
  std::optional<double> self_cost;

  // The eight keys with their values, in this order.
  std::array<std::pair<std::string_view, std::optional<double>>, 8> items() const;
  bool operator==(const CostBreakdown&) const = default;
};

// The rates stored in the settings; unset, empty or non-numeric ones give no value.
CostRates settings_rates(sql::Connection& db);
// The rates frozen on an order row; a missing column or NULL gives no value.
CostRates order_rates(const sql::Row& order);

// A rate or setting that is set and not zero, otherwise 0.
double value_or_zero(std::optional<double> value);

// Money rounded half up to cents: floor(value * 100 + 0.5 + 1e-7) / 100, so
// 2.675 -> 2.68 and 1.005 -> 1.01 although both lie just below the half in
// binary; negative halves go towards zero (-1.235 -> -1.23).
std::optional<double> cent(std::optional<double> value);

// The price of a self cost with a markup in percent of the cost, rounded
// to cents as the quick calculator and the order form work it out (a margin
// m of the price is the markup m / (100 - m) * 100, so 9,45 € at a margin of
// 40 % gives 15,75 €); no value without a self cost. No markup counts 0.
std::optional<double> with_markup(std::optional<double> self_cost, std::optional<double> markup_percent);

// The cost breakdown of one print part. `own` (the shop's own orders) keeps
// only the print costs; the packaging per order is split over `part_count`
// parts (at least 1).
CostBreakdown item_costs(const PrintItem& item, std::optional<double> power_watts,
                         std::optional<double> electricity_price, const CostRates& rates, std::int64_t part_count,
                         bool own = false);

}  // namespace app::costing
