#pragma once
// The words pages and documents show for a stored payment: its date and what
// it was for.

#include <optional>
#include <string>
#include <string_view>

#include "sql/row.h"

namespace sql {
class Connection;
}

namespace app::payments {

// "05.03.2026" for 2026-03-05, "05.03.2026, 14:07 Uhr" for 2026-03-05T14:07,
// "–" for nothing. The parts are kept as stored. A date that does not split
// into three parts at "-" throws std::invalid_argument.
std::string format_paid_at(const std::optional<std::string_view>& paid_at);

// The payment's description, else the item descriptions of the standalone
// payment link it paid (joined by ", "), else the stored description as it is
// (none stays none). Items text that is no array of objects with a text
// `description` throws.
std::optional<std::string> payment_description(sql::Connection& db, const sql::Row& payment);

}  // namespace app::payments
