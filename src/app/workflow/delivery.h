#pragma once
// Two facts of an order kept by hand: the manual delivery deadline in working
// days (in place of the calculated delivery time, logged as delivery_changed)
// and the parcel's tracking number (stored only; no mail, no event).

#include <cstdint>
#include <optional>
#include <string_view>

#include "sql/value.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// A whole number of working days of at least 1 from the field's text (white
// space around it allowed, leading zeros too); none for anything else, also
// for a number too large to store.
std::optional<std::int64_t> parse_working_days(std::string_view text);

// Sets the manual delivery deadline to `days` working days, or removes it
// (none), and logs the change from `old_value` (the stored column).
void set_delivery_override(sql::Connection& db, std::int64_t order_id, const sql::Value& old_value,
                           std::optional<std::int64_t> days);

// Stores the parcel's tracking number as typed (white space around it
// dropped, at most 80 characters kept; empty clears it).
void save_tracking_number(sql::Connection& db, std::int64_t order_id, std::string_view typed);

}  // namespace app::workflow
