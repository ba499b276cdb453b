// Blueprint `dashboard` at the root: the start page `/` (`dashboard.index`).
#include "app/routes/dashboard.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "app/routes/blueprints.h"
#include "app/core/templating.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace app::routes::dashboard {

namespace {

double total(sql::Connection& db, const char* statement, int year) {
  const sql::Value value = db.scalar(statement, {std::to_string(year)});
  return value.is_null() ? 0.0 : value.as_double();
}

// Adds the rows' `total` to the month (1 to 12) of their `monat`; a row
// without a month (empty or broken date) counts nowhere.
void add_by_month(std::map<int, double>& months, const std::vector<sql::Row>& rows) {
  for (const sql::Row& row : rows) {
    const sql::Value& month = row["monat"];
    if (month.is_null()) continue;
    const int number = std::stoi(month.as_text());
    const sql::Value& value = row["total"];
    months[number] += value.is_null() ? 0.0 : value.as_double();
  }
}

std::vector<double> twelve(const std::map<int, double>& months) {
  std::vector<double> out;
  for (int month = 1; month <= 12; ++month) {
    const auto it = months.find(month);
    out.push_back(it == months.end() ? 0.0 : it->second);
  }
  return out;
}

}  // namespace

double _direktverkaeufe_fuer_jahr(sql::Connection& db, int year) {
  return total(db,
               "SELECT COALESCE(SUM(amount - COALESCE(refunded_amount, 0)), 0) AS total FROM payments "
               "WHERE invoice_id IS NULL AND strftime('%Y', paid_at) = ?",
               year);
}

double _einnahmen_fuer_jahr(sql::Connection& db, int year) {
  const double invoices = total(db,
                                "SELECT COALESCE(SUM(amount), 0) AS total FROM invoices "
                                "WHERE status = 'bezahlt' AND strftime('%Y', paid_date) = ?",
                                year);
  return invoices + _direktverkaeufe_fuer_jahr(db, year);
}

double _ausgaben_fuer_jahr(sql::Connection& db, int year) {
  return total(db, "SELECT COALESCE(SUM(amount), 0) AS total FROM expenses WHERE strftime('%Y', date) = ?", year);
}

std::vector<double> _einnahmen_pro_monat(sql::Connection& db, int year) {
  const std::string y = std::to_string(year);
  const std::vector<sql::Row> invoices =
      db.query("SELECT strftime('%m', paid_date) AS monat, COALESCE(SUM(amount), 0) AS total FROM invoices "
               "WHERE status = 'bezahlt' AND strftime('%Y', paid_date) = ? GROUP BY monat",
               {y});
  const std::vector<sql::Row> direct =
      db.query("SELECT strftime('%m', paid_at) AS monat, COALESCE(SUM(amount - COALESCE(refunded_amount, 0)), 0) "
               "AS total FROM payments WHERE invoice_id IS NULL AND strftime('%Y', paid_at) = ? GROUP BY monat",
               {y});
  std::map<int, double> months;
  add_by_month(months, invoices);
  add_by_month(months, direct);
  return twelve(months);
}

std::vector<double> _ausgaben_pro_monat(sql::Connection& db, int year) {
  std::map<int, double> months;
  add_by_month(months, db.query("SELECT strftime('%m', date) AS monat, COALESCE(SUM(amount), 0) AS total "
                                "FROM expenses WHERE strftime('%Y', date) = ? GROUP BY monat",
                                {std::to_string(year)}));
  return twelve(months);
}

// ---- chart geometry ----

namespace {

constexpr int PAD_LEFT = 34;
constexpr int PAD_RIGHT = 6;
constexpr int PAD_TOP = 10;
constexpr int PAD_BOTTOM = 20;

double one_decimal(double x) { return support::round_to(x, 1); }

void append_point(std::string& out, const Coord& point) {
  support::append_fixed(out, point.first, 1);
  out += ',';
  support::append_fixed(out, point.second, 1);
}

}  // namespace

std::pair<int, int> _nice_axis(double value) {
  if (!(value > 10)) return {10, 5};
  const double magnitude = std::pow(10.0, std::floor(std::log10(value)));
  for (const double scale : {magnitude / 10, magnitude, magnitude * 10}) {
    for (const double base : {1.0, 2.0, 2.5, 5.0}) {
      const double step = base * scale;
      if (step != std::floor(step)) continue;
      const double n = std::ceil(value / step);
      if (n >= 3 && n <= 5) return {static_cast<int>(step * n), static_cast<int>(n)};
    }
  }
  // Not reached for a finite value above 10; an infinite one gets the widest axis.
  return {10, 5};
}

std::string _smooth_path(const std::vector<Coord>& coords) {
  if (coords.empty()) return "";
  std::string out = "M ";
  append_point(out, coords.front());
  out += ' ';
  for (std::size_t i = 1; i < coords.size(); ++i) {
    const Coord& previous = coords[i - 1];
    const Coord& point = coords[i];
    out += "Q ";
    append_point(out, previous);
    out += ' ';
    append_point(out, {(previous.first + point.first) / 2, (previous.second + point.second) / 2});
    out += ' ';
  }
  out += "L ";
  append_point(out, coords.back());
  return out;
}

std::string _band_path(const std::vector<Coord>& top, const std::vector<Coord>& bottom) {
  if (top.empty() || bottom.empty()) return "";
  const std::vector<Coord> reversed(bottom.rbegin(), bottom.rend());
  return _smooth_path(top) + " L" + _smooth_path(reversed).substr(1) + " Z";
}

LineChart _line_chart(const std::vector<double>& values, std::optional<int> current_month,
                      std::optional<double> axis_max, int width, int height, std::optional<int> upto, int steps) {
  const double plot_w = width - PAD_LEFT - PAD_RIGHT;
  const double plot_h = height - PAD_TOP - PAD_BOTTOM;
  const double baseline = PAD_TOP + plot_h;
  double max_value = 0;
  if (axis_max && *axis_max != 0) {
    max_value = *axis_max;
  } else {
    const double largest = values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
    max_value = _nice_axis(largest).first;
  }
  const int count = static_cast<int>(values.size());
  const double step = count >= 2 ? plot_w / (count - 1) : 0.0;
  int drawn = upto && *upto != 0 ? *upto : count;
  drawn = std::max(std::min(drawn, count), 1);

  const auto x_at = [&](int i) { return PAD_LEFT + step * i; };
  const auto y_at = [&](double v) { return max_value == 0 ? baseline : baseline - (v / max_value) * plot_h; };

  LineChart chart;
  chart.width = width;
  chart.height = height;
  chart.baseline = one_decimal(baseline);
  chart.plot_left = PAD_LEFT;
  chart.plot_right = width - PAD_RIGHT;
  chart.drawn = drawn;
  std::vector<Coord> coords;
  for (int i = 0; i < count; ++i) coords.emplace_back(x_at(i), y_at(values[static_cast<std::size_t>(i)]));
  chart.drawn_coords.assign(coords.begin(), coords.begin() + std::min(drawn, count));
  chart.line_path = _smooth_path(chart.drawn_coords);
  for (int i = 0; i <= steps; ++i) {
    const double g = max_value * i / steps;
    chart.gridlines.push_back({one_decimal(y_at(g)), support::format_fixed(g, 0) + " \u20ac"});
  }
  for (int i = 0; i < count; ++i) {
    const auto& [x, y] = coords[static_cast<std::size_t>(i)];
    const std::string label(MONTH_LABELS[static_cast<std::size_t>(i)]);
    chart.points.push_back({one_decimal(x), one_decimal(y), label, values[static_cast<std::size_t>(i)],
                            current_month && i + 1 == *current_month});
    chart.month_ticks.push_back({one_decimal(x), label});
  }
  return chart;
}

support::json::Value LineChart::to_json() const {
  using Json = support::json::Value;
  Json coords = Json::array();
  for (const auto& [x, y] : drawn_coords) coords.push_back(Json::array({x, y}));
  Json grid = Json::array();
  for (const GridLine& line : gridlines) grid.push_back({{"y", line.y}, {"label", line.label}});
  Json point_list = Json::array();
  for (const ChartPoint& p : points)
    point_list.push_back({{"x", p.x}, {"y", p.y}, {"label", p.label}, {"value", p.value}, {"is_current", p.is_current}});
  Json ticks = Json::array();
  for (const MonthTick& tick : month_ticks) ticks.push_back({{"x", tick.x}, {"label", tick.label}});
  return Json{{"width", width},
              {"height", height},
              {"baseline", baseline},
              {"plot_left", plot_left},
              {"plot_right", plot_right},
              {"line_path", line_path},
              {"drawn_coords", coords},
              {"drawn", drawn},
              {"gridlines", grid},
              {"points", point_list},
              {"month_ticks", ticks}};
}

web::Blueprint& bp() {
  static web::Blueprint blueprint = [] {
    web::Blueprint b("dashboard", "");
    b.route("/", "index", [](web::Request&) { return render_page("dashboard.html"); });
    return b;
  }();
  return blueprint;
}

}  // namespace app::routes::dashboard
