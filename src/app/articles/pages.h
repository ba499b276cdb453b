#pragma once
// What the article list, the article page and the article search of the
// order forms show, and the two changes made from the article page: the
// active switch and the manual stock bookings. Also the small readers the
// article form shares with them: typed numbers, the article card, the cost
// rates of the form's own price calculation, the target margin and the
// sales figures. All of them take the request's connection.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/value.h"
#include "sql/connection.h"
#include "sql/row.h"
#include "support/json.h"
#include "support/outcome.h"
#include "web/form_data.h"

namespace app::articles {

// A number typed into a form, with a decimal comma or point; nullopt for
// nothing, unreadable text, infinity and not-a-number.
std::optional<double> form_float(std::optional<std::string_view> value);

// The article card: the 21 keys of the list, every value plain JSON; also
// the core of the search answer.
support::json::Value card(sql::Connection& db, const sql::Row& a);

// The six cost rates for the article form's own price calculation (watt,
// kwh, machine, buffer, labor, pack): the stored number, or the integer 0
// when the setting is missing, no number or 0.
support::json::Value calc_context(sql::Connection& db);

// The target margin in percent of the selling price: the stored percentage in
// the mode "marge"; the margin a markup yields in the mode "aufschlag";
// nullopt for a markup of 0 or none.
std::optional<double> target_margin(sql::Connection& db);

// The sales of an article from the order items that refer to it, newest order first.
struct Sales {
  std::vector<sql::Row> rows;  // all of them, cancelled orders included
  double sold_qty = 0;         // pieces of the active sales; no or 0 quantity counts 1
  // The item prices of the active sales, less what was refunded of them: an
  // order's refund in the share the item has of what was paid for the order.
  double revenue = 0;
  // (combination label, pieces) of the most sold combinations, at most 5.
  std::vector<std::pair<std::string, double>> popular;
};
Sales sales(sql::Connection& db, std::int64_t article_id);

// The pieces of a typed booking: the number cut toward zero, 0 for no
// number; nullopt when it does not fit a 64-bit whole number.
std::optional<std::int64_t> whole_pieces(std::optional<double> value);

// The article list (articles/index.html): every article as its card with
// its margin state, active ones first, by name; and the target margin.
jinja::Dict index_context(sql::Connection& db);

// The German label of a sale's order status, given the row of a sale (the
// order's status, order_type, shipping_method and own_order). The order
// statuses stand above the articles, so the caller hands it in.
using StatusLabel = std::function<std::string(const sql::Row& sale)>;

// The article page (articles/show.html) of `article_id`; nullopt when there
// is no such article. Each sale carries `status_label`.
std::optional<jinja::Dict> show_context(sql::Connection& db, std::int64_t article_id, const StatusLabel& status_label);

// The answer of the article search of the order forms: the active articles
// by name, each its card with description, slots, free stock, accessories
// cost and labour minutes.
support::json::Value search_answer(sql::Connection& db);

// Switches the article active or hidden and commits; nullopt when there is
// no such article. Returns whether it was active before.
std::optional<bool> toggle_active(sql::Connection& db, std::int64_t article_id);

inline constexpr const char* DIGITAL_NO_STOCK_MESSAGE = "Digitale Artikel haben keinen Lagerbestand.";

// A manual booking from the stock form (`combo` or the chosen filaments
// `combo_fil`, `delta`, `note`) of an existing article (else nullopt);
// a digital article has no stock and is refused.
// The test against the reserved pieces and the booking happen under one
// write lock, so two bookings at the same moment cannot both pass against
// the same stock. Returns the success message; refused with the German
// reason, or with no message at all when there is nothing to book (no
// combination, no or zero pieces, a stock that would no longer add up).
std::optional<support::Outcome<std::string>> book_stock(sql::Connection& db, std::int64_t article_id,
                                                        const web::MultiDict& form);

// Removes the booking `move_id` of an existing article (else nullopt)
// when the stock stays at or above the reserved pieces without it. Returns
// the success message; refused like book_stock.
std::optional<support::Outcome<std::string>> delete_stock_booking(sql::Connection& db, std::int64_t article_id,
                                                                  std::int64_t move_id);

}  // namespace app::articles
