/*
 * Computes the geometry of line charts: SVG path text, axis scales and coordinates. _line_chart
 * picks the top of the axis, maps values to positions, builds the line through _smooth_path and
 * fills a LineChart, which to_json turns into JSON. The band functions close the area between two
 * lines by appending the lower one backwards. y grows downwards, so larger values get a smaller y.
 */
#include "app/dashboard/chart.h"

#include <algorithm>
#include <cmath>

#include "support/numbers.h"

namespace app::dashboard {
using detail::_smooth_path;

namespace {

// Room around the plot, taken off width and height: 640 by 230 leaves a plot of 600 by 200 with
// the baseline at y 210.
constexpr int PAD_LEFT = 34;
constexpr int PAD_RIGHT = 6;
constexpr int PAD_TOP = 10;
constexpr int PAD_BOTTOM = 20;

double one_decimal(double x) {
  return support::round_to(x, 1);
}

void append_point(std::string& out, const Coord& point) {
  support::append_fixed(out, point.first, 1);
  out += ',';
  support::append_fixed(out, point.second, 1);
}

}  // namespace

std::pair<int, int> _nice_axis(double value) {
  if (!(value > 10)) return {10, 5};
  const double magnitude = std::pow(10.0, std::floor(std::log10(value)));
  // Takes the first whole step that reaches the value in three to five parts. For 1200 the steps
  // 100 and 200 need 12 and 6 parts, while 250 needs 5, so the axis ends at 1250.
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

namespace detail {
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
}  // namespace detail

std::string _band_path(const std::vector<Coord>& top, const std::vector<Coord>& bottom) {
  if (top.empty() || bottom.empty()) return "";
  const std::vector<Coord> reversed(bottom.rbegin(), bottom.rend());
  // substr(1) removes the leading "M" of the second path; with "L" in its place the outline runs
  // on to the last bottom point instead of starting a new shape.
  return _smooth_path(top) + " L" + _smooth_path(reversed).substr(1) + " Z";
}

std::string _monotone_path(const std::vector<Coord>& coords) {
  if (coords.empty()) return "";
  std::string out = "M ";
  append_point(out, coords.front());
  if (coords.size() == 1) {
    out += " L ";
    append_point(out, coords.front());
    return out;
  }
  // Slopes between neighbours, then one tangent per point: zero where the
  // line turns or runs flat on either side, else the mean of the two slopes,
  // limited so that no segment overshoots its two points.
  const std::size_t n = coords.size();
  std::vector<double> slope(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double dx = coords[i + 1].first - coords[i].first;
    slope[i] = dx == 0 ? 0.0 : (coords[i + 1].second - coords[i].second) / dx;
  }
  std::vector<double> tangent(n);
  tangent.front() = slope.front();
  tangent.back() = slope.back();
  for (std::size_t i = 1; i + 1 < n; ++i)
    tangent[i] = slope[i - 1] * slope[i] <= 0 ? 0.0 : (slope[i - 1] + slope[i]) / 2;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (slope[i] == 0) {
      tangent[i] = tangent[i + 1] = 0;
      continue;
    }
    const double a = tangent[i] / slope[i];
    const double b = tangent[i + 1] / slope[i];
    // Slopes 7, 1 and 5 give inner tangents 4 and 3. For the middle segment length is 25, so tau
    // is 0.6 and the tangents become 2.4 and 1.8. This only shrinks the tangent shared with the
    // segment before, which stays within its limit, so one pass is enough.
    const double length = a * a + b * b;
    if (length > 9) {
      const double tau = 3 / std::sqrt(length);
      tangent[i] = tau * a * slope[i];
      tangent[i + 1] = tau * b * slope[i];
    }
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Coord& p = coords[i];
    const Coord& q = coords[i + 1];
    // Control points a third of the way along follow the tangents: from (0,0) to (30,60) with both
    // tangents 2 they are (10,20) and (20,40), on the straight line.
    const double third = (q.first - p.first) / 3;
    out += " C ";
    append_point(out, {p.first + third, p.second + tangent[i] * third});
    out += ' ';
    append_point(out, {q.first - third, q.second - tangent[i + 1] * third});
    out += ' ';
    append_point(out, q);
  }
  return out;
}

std::string _monotone_band_path(const std::vector<Coord>& top, const std::vector<Coord>& bottom) {
  if (top.empty() || bottom.empty()) return "";
  const std::vector<Coord> reversed(bottom.rbegin(), bottom.rend());
  return _monotone_path(top) + " L" + _monotone_path(reversed).substr(1) + " Z";
}

LineChart _line_chart(const std::vector<double>& values, std::optional<int> current_month,
                      std::optional<double> axis_max, int width, int height, std::optional<int> upto, int steps) {
  const double plot_w = width - PAD_LEFT - PAD_RIGHT;
  const double plot_h = height - PAD_TOP - PAD_BOTTOM;
  const double baseline = PAD_TOP + plot_h;
  double max_value = 0;
  // Zero counts as not given, so max_value ends up nonzero. Without a given axis just the top
  // comes from _nice_axis; the number of grid parts stays the caller's steps.
  if (axis_max && *axis_max != 0) {
    max_value = *axis_max;
  } else {
    const double largest = values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
    max_value = _nice_axis(largest).first;
  }
  const int count = static_cast<int>(values.size());
  const double step = count >= 2 ? plot_w / (count - 1) : 0.0;
  int drawn = upto && *upto != 0 ? *upto : count;
  // At least 1 even without values, which is why the copy into drawn_coords below takes the
  // smaller of drawn and count.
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
  // Points and ticks cover all values, also those after the drawn part of the line. values must
  // not be longer than MONTH_LABELS, and current_month counts from 1: 3 marks index 2.
  for (int i = 0; i < count; ++i) {
    const auto& [x, y] = coords[static_cast<std::size_t>(i)];
    const std::string label(MONTH_LABELS[static_cast<std::size_t>(i)]);
    chart.points.push_back({one_decimal(x), one_decimal(y), label, values[static_cast<std::size_t>(i)],
                            current_month && i + 1 == *current_month});
    chart.month_ticks.push_back({one_decimal(x), label});
  }
  return chart;
}

// drawn_coords go out unrounded, while _line_chart has rounded the points, ticks and grid lines to
// one decimal.
support::json::Value LineChart::to_json() const {
  using Json = support::json::Value;
  Json coords = Json::array();
  for (const auto& [x, y] : drawn_coords) coords.push_back(Json::array({x, y}));
  Json grid = Json::array();
  for (const GridLine& line : gridlines) grid.push_back({{"y", line.y}, {"label", line.label}});
  Json point_list = Json::array();
  for (const ChartPoint& p : points)
    point_list.push_back(
        {{"x", p.x}, {"y", p.y}, {"label", p.label}, {"value", p.value}, {"is_current", p.is_current}});
  Json ticks = Json::array();
  for (const MonthTick& tick : month_ticks) ticks.push_back({{"x", tick.x}, {"label", tick.label}});
  return Json{{"width", width},           {"height", height},       {"baseline", baseline},   {"plot_left", plot_left},
              {"plot_right", plot_right}, {"line_path", line_path}, {"drawn_coords", coords}, {"drawn", drawn},
              {"gridlines", grid},        {"points", point_list},   {"month_ticks", ticks}};
}

}  // namespace app::dashboard
