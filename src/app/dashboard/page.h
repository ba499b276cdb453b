#pragma once
// The start page: what it shows, read from the database in one go (the
// yearly figures, the charts of the months, open invoices and payments,
// orders in progress, the first printer, the latest activity).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace sql {
class Connection;
}
namespace jinja {
class Dict;
}

namespace app::dashboard {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The number of orders in progress the page lists.
inline constexpr int ACTIVE_ORDERS_LIMIT = 5;

namespace detail {
// "Guten Morgen" before 11, "Guten Tag" before 18, else "Guten Abend" (local hour).
std::string _greeting(const Clock& clock = std::chrono::system_clock::now);

// The change of the first `months` amounts against the same months of the
// year before, in whole per cent (a half to the even number); none when the
// year before sums to 0.
std::optional<std::int64_t> _trend(const std::vector<double>& werte, const std::vector<double>& vorjahr_werte,
                                   int months);
}  // namespace detail

// One line of the activity feed: an order created or an invoice written.
struct ActivityEntry {
  std::string type;  // "order" or "invoice"
  std::string created_at;
  std::string title;  // the order's title or the invoice number
  std::string customer_name;
  std::int64_t id = 0;
};
namespace detail {
// The `limit` newest orders and invoices together, newest first; an order
// before an invoice of the same second. Reads only.
std::vector<ActivityEntry> _recent_activity(sql::Connection& db, int limit = 6);
}  // namespace detail

// Everything the start page shows, as one mapping of 37 keys. Marks overdue
// invoices first and commits that at once. `year_param` is the query
// parameter `year`; `here` the page's own address.
support::json::Value dashboard_context(sql::Connection& db, const std::optional<std::string>& year_param,
                                       const std::string& here, const Clock& clock = std::chrono::system_clock::now);
// The same mapping as template variables, for the page: the orders in
// progress are made as template values directly rather than through JSON.
jinja::Dict dashboard_variables(sql::Connection& db, const std::optional<std::string>& year_param,
                                const std::string& here, const Clock& clock = std::chrono::system_clock::now);

// Whether the database of the current request answers; the start page is
// shown without figures when it does not.
bool database_reachable();

}  // namespace app::dashboard
