#pragma once
// The quick price calculator: what its page shows, the reading of the posted
// parts, and the hand-over of the calculated parts to the new-order form,
// which the views keep in the user's session (server-side store). Nothing
// here writes the database.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jinja/value.h"
#include "support/json.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}
namespace web {
class MultiDict;
}

namespace app::costing::quick_calc {

// Session key of the hand-over list of order parts.
inline constexpr std::string_view SESSION_KEY = "quick_calc_item";
// Session key of the raw input of the same parts, shown again on the page.
inline constexpr std::string_view DRAFT_KEY = "quick_calc_item_draft";
// Most parts taken from one hand-over.
inline constexpr std::size_t MAX_PARTS = 30;
// Most filament-row entries looked at per part.
inline constexpr std::size_t MAX_ROWS = 16;

// A posted number (text in German or plain notation, or a JSON number)
// within [low, high]; nullopt for anything else (the bounds reject, never clamp).
std::optional<double> number_in_range(const support::json::Value& value, double low = 0, double high = 1000000);

// The filled part records (JSON objects, at most MAX_PARTS) of the form field `parts`.
std::vector<support::json::Value> read_parts(const web::MultiDict& form);

// One hand-over item (the order part fields the new-order form reads) from
// one part record; figures are totals for the quantity.
support::json::Value read_item(const support::json::Value& part);

// The raw input of one part as the page shows it again.
support::json::Value draft_entry(const support::json::Value& part);

// Parts with a negative number where only positive ones make sense, as
// "Teil 2 (Menge)" texts; empty when there is none.
std::vector<std::string> negative_inputs(const std::vector<support::json::Value>& parts);

// The calculator page's values: power and electricity price, cost rates,
// profit rule, the filament picker and colour names, the input handed back
// (`draft`, as taken from the session under DRAFT_KEY; shown only when it is
// a list) and the address of the print-data reader.
jinja::Dict page_context(sql::Connection& db, const nlohmann::json& draft);

// What a hand-over keeps in the session: the raw input of the parts, which
// the page shows again (under DRAFT_KEY), and the parts for the new-order
// form (under SESSION_KEY), or the refusal that keeps only the draft.
struct HandOver {
  nlohmann::json draft;
  support::Outcome<nlohmann::json> items;
};

// Hands the filled parts of the form field `parts` over to the new-order
// form. nullopt when no filled part was posted (nothing to keep); the items
// are refused as a whole, with the German message naming them, when a part
// has a negative input.
std::optional<HandOver> hand_over(const web::MultiDict& form);

// The hand-over list as taken from the session under SESSION_KEY, a single
// part as a list of one; nullopt when nothing (or an empty list) was handed
// over.
std::optional<nlohmann::json> order_items(nlohmann::json handed);

}  // namespace app::costing::quick_calc
