#pragma once
// What one piece of a catalogue article costs the shop: seven labelled cost
// rows (material over all filament slots, electricity, machine, failure
// buffer, labour, accessories, packaging), their total and a flag that the
// figure is still open because an individual article lacks print data.
// Always priced with the current settings; an absent input counts as 0.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/costing/cost_rates.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/json.h"

namespace app::articles {

// The figures of the settings that the self cost needs: the four cost
// rates and the printer's power and electricity price (no value when unset).
struct CostSettings {
  costing::CostRates rates;
  std::optional<double> printer_power_watts;
  std::optional<double> electricity_price_per_kwh;
};

// Reads the rates (settings_rates) and the two power figures from the
// settings table (each as a number, no default; text that is no number
// counts as unset).
CostSettings read_cost_settings(sql::Connection& db);

struct ArticleCostBreakdown {
  // (label, amount) of the rows whose amount is not zero, in row order.
  std::vector<std::pair<std::string, double>> rows;
  double total = 0.0;
  bool open = false;

  bool operator==(const ArticleCostBreakdown&) const = default;
};

// The self cost of `article`, reading its filament slots, its accessories and
// the settings. `colors`: per-slot colour records (slot, price_per_kg) whose
// price per kilogram replaces that of the slot with the same number.
ArticleCostBreakdown self_cost(sql::Connection& db, const sql::Row& article,
                               const std::optional<std::vector<support::json::Value>>& colors = std::nullopt,
                               std::int64_t part_count = 1);

// The same from given inputs (filament slots and accessories as the
// accessors return them); reads nothing.
ArticleCostBreakdown self_cost_from(const sql::Row& article, const std::vector<support::json::Value>& fils,
                                    const std::vector<support::json::Value>& accessories, const CostSettings& settings,
                                    const std::optional<std::vector<support::json::Value>>& colors = std::nullopt,
                                    std::int64_t part_count = 1);

}  // namespace app::articles
