#pragma once
// Saving the parts of an order: print parts costed at the rates frozen on
// the order, article positions with their stock reservation, and the notice
// of each colour combination whose free stock newly falls below the
// article's minimum. Nothing here commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/costing/cost_rates.h"
#include "app/order_editor/form.h"

namespace sql {
class Connection;
}

namespace app::order_editor {

// What an article position takes from its article: the link, the colour
// choice (the article's default colours when none was made), the pieces
// reserved from free stock and what is still to print. Reads only.
void _apply_article(sql::Connection& db, OrderPart& item);

// Per article involved (first seen first): its low combinations (key, free
// pieces) before a save.
using LowSnapshot = std::vector<std::pair<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>>>;

// The price suggestion each part would be saved with: the self cost at the
// given rates for a print part, the price of an article position.
std::vector<std::optional<double>> _price_suggestions(const std::vector<OrderPart>& items,
                                                      std::optional<double> power_watts,
                                                      std::optional<double> electricity_price,
                                                      std::string_view order_type, const costing::CostRates& rates,
                                                      bool own = false);

// Deletes the order's parts the form no longer holds, updates the others and
// inserts the new ones (setting their ids in `items`), in form order.
void _save_order_items(sql::Connection& db, std::int64_t order_id, std::vector<OrderPart>& items,
                       std::optional<double> power_watts, std::optional<double> electricity_price,
                       std::string_view order_type, const costing::CostRates& rates, bool own = false);

}  // namespace app::order_editor
