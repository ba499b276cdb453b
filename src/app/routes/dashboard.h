#pragma once
// The start page: the figures of a calendar year and of its months (the EÜR
// page uses the same yearly ones, so both pages agree on a year's income and
// expenses).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace sql {
class Connection;
}

namespace app::routes::dashboard {

// Payments without invoice paid in the year, less what was refunded of them.
double _direktverkaeufe_fuer_jahr(sql::Connection& db, int year);
// Invoices paid in the year plus the direct sales of the year.
double _einnahmen_fuer_jahr(sql::Connection& db, int year);
// Expenses dated in the year.
double _ausgaben_fuer_jahr(sql::Connection& db, int year);
// The twelve monthly amounts of the year, January first: paid invoices by
// their paid date plus direct sales by their payment time; expenses by date.
std::vector<double> _einnahmen_pro_monat(sql::Connection& db, int year);
std::vector<double> _ausgaben_pro_monat(sql::Connection& db, int year);

// ---- chart geometry: SVG user units, y growing downwards ----

inline constexpr std::array<std::string_view, 12> MONTH_LABELS = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun",
                                                                  "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};

using Coord = std::pair<double, double>;

struct GridLine {
  double y = 0;
  std::string label;  // "25 €"
};
struct ChartPoint {
  double x = 0;
  double y = 0;
  std::string label;  // month abbreviation
  double value = 0;   // the amount as given
  bool is_current = false;
};
struct MonthTick {
  double x = 0;
  std::string label;
};

// One line chart: the line through the first `drawn` months, the grid from
// the zero line upwards, a point and a tick for every month given.
struct LineChart {
  int width = 0;
  int height = 0;
  double baseline = 0;
  int plot_left = 0;
  int plot_right = 0;
  std::string line_path;
  std::vector<Coord> drawn_coords;  // unrounded
  int drawn = 0;
  std::vector<GridLine> gridlines;
  std::vector<ChartPoint> points;
  std::vector<MonthTick> month_ticks;
  // The record the page template reads, with the same keys.
  support::json::Value to_json() const;
};

// The axis maximum at or above `value` and the number of equal whole steps
// of the grid: (10, 5) up to 10, else the first of the steps 1, 2, 2.5 and 5
// times a power of ten that divides the axis into three to five steps.
std::pair<int, int> _nice_axis(double value);
// SVG path data of a smooth line: quadratic segments with each point as
// control point ending at the midpoints, then a straight piece to the last
// point; numbers with one decimal. Empty text for no points.
std::string _smooth_path(const std::vector<Coord>& coords);
// The closed area between two lines: along `top`, down, back along `bottom`.
// Empty text when either is empty.
std::string _band_path(const std::vector<Coord>& top, const std::vector<Coord>& bottom);
// `values`: monthly amounts, January first, at most twelve. `axis_max` none
// or 0 chooses the axis from the largest value; `upto` none or 0 draws the
// line through all values; `steps` at least 1.
LineChart _line_chart(const std::vector<double>& values, std::optional<int> current_month,
                      std::optional<double> axis_max = std::nullopt, int width = 440, int height = 150,
                      std::optional<int> upto = std::nullopt, int steps = 4);

// ---- the start page ----

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The number of orders in progress the page lists.
inline constexpr int ACTIVE_ORDERS_LIMIT = 5;

// "Guten Morgen" before 11, "Guten Tag" before 18, else "Guten Abend" (local hour).
std::string _greeting(const Clock& clock = std::chrono::system_clock::now);

// The change of the first `months` amounts against the same months of the
// year before, in whole per cent (a half to the even number); none when the
// year before sums to 0.
std::optional<std::int64_t> _trend(const std::vector<double>& werte, const std::vector<double>& vorjahr_werte,
                                   int months);

// One line of the activity feed: an order created or an invoice written.
struct ActivityEntry {
  std::string type;  // "order" or "invoice"
  std::string created_at;
  std::string title;  // the order's title or the invoice number
  std::string customer_name;
  std::int64_t id = 0;
};
// The `limit` newest orders and invoices together, newest first; an order
// before an invoice of the same second. Reads only.
std::vector<ActivityEntry> _recent_activity(sql::Connection& db, int limit = 6);

// The orders in progress (angefragt, in_arbeit, versendet), newest first:
// `pipeline`, `pipeline_total`, `waiting_for_payment`, `active_orders`,
// `active_all`, `active_orders_more`. Order links lead back to `here`.
support::json::Value _active_orders(sql::Connection& db, const std::string& here);

// Everything the start page shows, as one mapping of 37 keys. Marks overdue
// invoices first and commits that at once. `year_param` is the query
// parameter `year`; `here` the page's own address.
support::json::Value dashboard_context(sql::Connection& db, const std::optional<std::string>& year_param,
                                       const std::string& here, const Clock& clock = std::chrono::system_clock::now);
// The same for the current request, on its connection.
support::json::Value dashboard_context(const Clock& clock = std::chrono::system_clock::now);

}  // namespace app::routes::dashboard
