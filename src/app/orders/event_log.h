#pragma once
// The order event log (table order_status_history): one row per step in the
// life of an order. Every operation that records a step writes it through
// log_status_event inside its own transaction; the labels and states of the
// event types are app::orders::EVENT_TYPE_META.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sql/row.h"
#include "support/json.h"

namespace sql {
class Connection;
}

namespace app::workflow {

// A new status to the event type that records the move to it; every status
// not listed here is recorded as "status_changed".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> PROGRESS_EVENT_TYPES = {{
    {"in_arbeit", "production_started"},
    {"versendet", "shipped"},
    {"fertig", "completed"},
}};

// The event type recorded when an order moves to `new_status`.
std::string_view status_transition_event_type(std::string_view new_status);

// Inserts one event row and returns its id; does not commit (the caller
// commits with the change the event records). `metadata` is stored as JSON
// text in its member order (", " and ": " separators, \u escapes for
// everything outside ASCII); none or an empty object stores NULL. An unknown
// order (foreign key) or a database error throws.
std::int64_t log_status_event(sql::Connection& db, std::int64_t order_id, std::string_view event_type,
                              std::optional<std::string> old_status = std::nullopt,
                              std::optional<std::string> new_status = std::nullopt,
                              const std::optional<support::json::Value>& metadata = std::nullopt);

// An event row's metadata when it holds a JSON object; anything else (none,
// empty, damaged text, another JSON value) counts as no metadata, so one
// damaged row never costs a page.
std::optional<support::json::Value> event_metadata(const sql::Row& event);

}  // namespace app::workflow
