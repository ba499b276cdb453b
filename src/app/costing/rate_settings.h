#pragma once
// The costing settings as the settings page changes them: the profit rule
// (mark-up or margin with its percentage) and the four cost rates of a print.
// Each save checks everything first and then writes all of it in one
// transaction, or nothing.

#include <array>
#include <optional>
#include <string>

#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::costing {

// Stores the profit rule: `mode` "aufschlag" or "marge", `percent` as typed
// (German or plain notation). Refused for no or another mode (not trimmed),
// a percentage that is no number or below 0, and a margin of 100 % or more.
support::Outcome<> save_profit_rule(sql::Connection& db, const std::optional<std::string>& mode,
                                    const std::optional<std::string>& percent);

// Stores the four cost rates as typed and trimmed, in the order of
// RATE_COLUMNS; an empty one is stored empty. Refused with one message per
// field that is no number from 0, in field order, and then one when the
// failure buffer is 100 % or more.
support::Outcome<> save_cost_rates(sql::Connection& db, const std::array<std::string, 4>& typed);

}  // namespace app::costing
