#pragma once
// The line charts of the start page, in SVG user units with y growing
// downwards: the axis, the smoothed line through the months, the band
// between two lines and the record the page template reads.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace app::dashboard {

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
namespace detail {
// SVG path data of a smooth line: quadratic segments with each point as
// control point ending at the midpoints, then a straight piece to the last
// point; numbers with one decimal. Empty text for no points.
std::string _smooth_path(const std::vector<Coord>& coords);
}  // namespace detail
// The closed area between two lines: along `top`, down, back along `bottom`.
// Empty text when either is empty.
std::string _band_path(const std::vector<Coord>& top, const std::vector<Coord>& bottom);
// SVG path data of the line the start page draws: cubic segments through
// every point whose control points stay between the heights of the two
// points they join, so that the line never rises or falls before the month
// that brings the change (a year whose money all came in December stays on
// the zero line until November) and never crosses below zero between months
// of no money. Numbers with one decimal; one point gives "M p L p"; empty
// text for no points.
std::string _monotone_path(const std::vector<Coord>& coords);
// The closed area between two such lines: along `top`, down, back along
// `bottom`. Empty text when either is empty.
std::string _monotone_band_path(const std::vector<Coord>& top, const std::vector<Coord>& bottom);
// `values`: monthly amounts, January first, at most twelve. `axis_max` none
// or 0 chooses the axis from the largest value; `upto` none or 0 draws the
// line through all values; `steps` at least 1.
LineChart _line_chart(const std::vector<double>& values, std::optional<int> current_month,
                      std::optional<double> axis_max = std::nullopt, int width = 440, int height = 150,
                      std::optional<int> upto = std::nullopt, int steps = 4);

}  // namespace app::dashboard
