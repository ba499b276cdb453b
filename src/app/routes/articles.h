#pragma once
// The helpers the article pages share: the reading of typed numbers, the
// article card of the list (also the core of the search answer), the cost
// rates of the article form, the target margin, the sales figures of the
// article page and the rule of manual stock bookings. All of them need the
// request's connection; none of them commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "sql/row.h"
#include "support/json.h"

namespace app::routes::articles {

// A number typed into a form, with a decimal comma or point; nullopt for
// nothing, unreadable text, infinity and not-a-number.
std::optional<double> _float(std::optional<std::string_view> value);

// The article row; ends the request with the 404 page when there is none.
sql::Row _get_or_404(sql::Connection& db, std::int64_t article_id);

// The article card: the 21 keys of the list, every value plain JSON.
support::json::Value _card(sql::Connection& db, const sql::Row& a);

// The six cost rates for the article form's own price calculation (watt,
// kwh, machine, buffer, labor, pack): the stored number, or the integer 0
// when the setting is missing, no number or 0.
support::json::Value _calc_context(sql::Connection& db);

// The target margin in percent of the selling price: the stored percentage in
// the mode "marge"; the margin a markup yields in the mode "aufschlag";
// nullopt for a markup of 0 or none.
std::optional<double> _target_margin(sql::Connection& db);

// The sales of an article from the order items that refer to it, newest order first.
struct Sales {
    std::vector<sql::Row> rows;  // all of them, cancelled orders included
    double sold_qty = 0;         // pieces of the active sales; no or 0 quantity counts 1
    double revenue = 0;          // item prices of the active sales
    // (combination label, pieces) of the most sold combinations, at most 5.
    std::vector<std::pair<std::string, double>> popular;
};
Sales _sales(sql::Connection& db, std::int64_t article_id);

// The pieces of a typed booking: the number cut toward zero, 0 for no
// number; nullopt when it does not fit a 64-bit whole number.
std::optional<std::int64_t> _whole_pieces(std::optional<double> value);

}  // namespace app::routes::articles
