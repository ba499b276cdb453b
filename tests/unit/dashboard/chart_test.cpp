// The chart geometry of the start page: axis, smoothed paths, the band and
// the line chart record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard/chart.h"

namespace {

using namespace app::dashboard;

// Each pair is the top of the axis and its number of steps. The top is never below the value, and
// top divided by steps is a whole number in every row: 61 gives 80 in 4 steps of 20. A value just
// over a top moves on to the next, as 10.01 does to 15, and zero or less gets the smallest axis,
// 10 in 5 steps.
TEST(NiceAxis, Table) {
  struct Case {
    double value;
    std::pair<int, int> expected;
  } cases[] = {
      {0, {10, 5}},    {-50, {10, 5}},    {10, {10, 5}},        {10.01, {15, 3}},    {12.5, {15, 3}}, {20, {20, 4}},
      {24, {25, 5}},   {26, {30, 3}},     {61, {80, 4}},        {101, {125, 5}},     {151, {200, 4}}, {260, {300, 3}},
      {600, {600, 3}}, {1000, {1000, 5}}, {99999, {100000, 5}}, {1234.5, {1250, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(_nice_axis(c.value), c.expected) << c.value;
}

// Each point but the last becomes the control point of a curve that ends halfway to the next
// point, and a straight line leads to the last one. For (0,0), (10,10), (20,0) the curves end at
// (5,5) and (15,5), so the line passes below the peak instead of through it. A single point gives
// a line of no length.
TEST(SmoothPath, Table) {
  struct Case {
    std::vector<Coord> coords;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{34, 155}}, "M 34.0,155.0 L 34.0,155.0"},
      {{{0, 0}, {10, 20}}, "M 0.0,0.0 Q 0.0,0.0 5.0,10.0 L 10.0,20.0"},
      // Exact ties go to the even digit; 0.35 is a little below its text.
      {{{12.25, 0.35}, {-1.25, 3}}, "M 12.2,0.3 Q 12.2,0.3 5.5,1.7 L -1.2,3.0"},
      {{{0, 0}, {10, 10}, {20, 0}}, "M 0.0,0.0 Q 0.0,0.0 5.0,5.0 Q 10.0,10.0 15.0,5.0 L 20.0,0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::_smooth_path(c.coords), c.expected);
}

// The lower edge is run from right to left and joined with L instead of a new M, so both edges
// form one closed outline. If either edge is empty there is no band.
TEST(BandPath, RunsAlongTopAndBackAlongBottom) {
  EXPECT_EQ(_band_path({}, {{0, 5}}), "");
  EXPECT_EQ(_band_path({{0, 0}}, {}), "");
  EXPECT_EQ(_band_path({{0, 0}, {10, 0}}, {{0, 5}, {10, 5}}),
            "M 0.0,0.0 Q 0.0,0.0 5.0,0.0 L 10.0,0.0 L 10.0,5.0 Q 10.0,5.0 5.0,5.0 L 0.0,5.0 Z");
}

// Keeps the order of the grid lines, which starts at the zero line and goes up.
std::vector<std::string> labels(const LineChart& chart) {
  std::vector<std::string> out;
  for (const GridLine& line : chart.gridlines) out.push_back(line.label);
  return out;
}

// The plot runs from y 10 at the top to 155 at the baseline, 145 high for 125 €. January's 120 €
// lies 139.2 above the baseline, at 15.8; February's 80 € lies 92.8 above it, at 62.2.
TEST(LineChart, WorkedExampleOfTheStartPageSize) {
  std::vector<double> values(12, 0.0);
  values[0] = 120;
  values[1] = 80;
  const LineChart chart = _line_chart(values, 3, 125, 720, 175, 3, 5);
  EXPECT_EQ(chart.line_path, "M 34.0,15.8 Q 34.0,15.8 64.9,39.0 Q 95.8,62.2 126.7,108.6 L 157.6,155.0");
  EXPECT_EQ(chart.baseline, 155);
  EXPECT_EQ(chart.plot_left, 34);
  EXPECT_EQ(chart.plot_right, 714);
  EXPECT_EQ(chart.drawn, 3);
  ASSERT_EQ(chart.drawn_coords.size(), 3u);
  // Twelve months have eleven gaps, which share the width of 680 between 34 and 714, so the first
  // and last month sit right on the edges.
  EXPECT_DOUBLE_EQ(chart.drawn_coords[1].first, 34 + 680.0 / 11);
  std::vector<std::pair<double, std::string>> grid;
  for (const GridLine& line : chart.gridlines) grid.emplace_back(line.y, line.label);
  // Five steps need six lines, each 29 higher and 25 € more than the one before.
  EXPECT_EQ(grid,
            (std::vector<std::pair<double, std::string>>{
                {155.0, "0 €"}, {126.0, "25 €"}, {97.0, "50 €"}, {68.0, "75 €"}, {39.0, "100 €"}, {10.0, "125 €"}}));
  // Only three months are drawn, but all twelve get a point and a tick.
  ASSERT_EQ(chart.points.size(), 12u);
  EXPECT_EQ(chart.points[2].label, "Mär");
  // The current month is counted from 1, so month 3 is the point at index 2.
  EXPECT_TRUE(chart.points[2].is_current);
  EXPECT_EQ(std::count_if(chart.points.begin(), chart.points.end(), [](const ChartPoint& p) { return p.is_current; }),
            1);
  EXPECT_DOUBLE_EQ(chart.points[0].y, 15.8);
  EXPECT_DOUBLE_EQ(chart.points[1].value, 80);
  ASSERT_EQ(chart.month_ticks.size(), 12u);
  EXPECT_DOUBLE_EQ(chart.month_ticks.front().x, 34.0);
  EXPECT_DOUBLE_EQ(chart.month_ticks.back().x, 714.0);
  EXPECT_EQ(chart.month_ticks.back().label, "Dez");
}

TEST(LineChart, EmptyValuesGiveOnlyTheGrid) {
  const LineChart chart = _line_chart({}, std::nullopt);
  EXPECT_EQ(chart.line_path, "");
  EXPECT_TRUE(chart.drawn_coords.empty());
  EXPECT_TRUE(chart.points.empty());
  EXPECT_TRUE(chart.month_ticks.empty());
  // This is 1 even with nothing to draw, so it cannot tell whether there is a line; the empty
  // coordinates can.
  EXPECT_EQ(chart.drawn, 1);
  // With no values the axis goes up to 10 in four steps of 2.5. Labels are rounded to whole euros
  // with ties to the even digit: 2.5 becomes 2 and 7.5 becomes 8.
  EXPECT_EQ(labels(chart), (std::vector<std::string>{"0 €", "2 €", "5 €", "8 €", "10 €"}));
  EXPECT_EQ(chart.baseline, 130);
  EXPECT_EQ(chart.plot_right, 434);
}

// A single value has no gap to share the width by, since the count less one is zero, so it stays
// at the left edge. 50 is also the top of its axis, hence y 10.
TEST(LineChart, OneValueSitsAtTheLeftEdge) {
  const LineChart chart = _line_chart({50}, std::nullopt);
  ASSERT_EQ(chart.points.size(), 1u);
  EXPECT_EQ(chart.points[0].x, 34);
  EXPECT_EQ(chart.line_path, "M 34.0,10.0 L 34.0,10.0");
  EXPECT_EQ(labels(chart), (std::vector<std::string>{"0 €", "12 €", "25 €", "38 €", "50 €"}));
}

// No limit and a limit of 0 both draw everything, and a limit beyond the data is cut to the three
// values there are.
TEST(LineChart, HowFarTheLineIsDrawn) {
  const std::vector<double> values = {5, 6, 7};
  struct Case {
    std::optional<int> upto;
    int drawn;
  } cases[] = {{std::nullopt, 3}, {0, 3}, {2, 2}, {20, 3}};
  for (const Case& c : cases) {
    const LineChart chart = _line_chart(values, std::nullopt, std::nullopt, 440, 150, c.upto);
    EXPECT_EQ(chart.drawn, c.drawn);
    EXPECT_EQ(chart.drawn_coords.size(), static_cast<std::size_t>(c.drawn));
    EXPECT_EQ(chart.points.size(), 3u);  // every month keeps its point
    for (const ChartPoint& p : chart.points) EXPECT_FALSE(p.is_current);
  }
}

// A missing axis and an axis of 0 both mean that the top is worked out from the largest value,
// here 125 for 101. The table above pairs 125 with five steps, but the default of four stays:
// 31.25, 62.5 and 93.75 become 31, 62 and 94.
TEST(LineChart, AxisFromTheLargestValueKeepsTheStepsArgument) {
  for (const std::optional<double> axis : {std::optional<double>(), std::optional<double>(0.0)}) {
    const LineChart chart = _line_chart({101, -20}, std::nullopt, axis);
    EXPECT_EQ(labels(chart), (std::vector<std::string>{"0 €", "31 €", "62 €", "94 €", "125 €"}));
    // A negative amount lies below the zero line.
    EXPECT_GT(chart.points[1].y, chart.baseline);
  }
}

// The numbers of an SVG path in order, with its commands: "M 1,2 C 3,4 5,6 7,8"
// gives {'M', {1, 2}}, {'C', {3, 4, 5, 6, 7, 8}}.
std::vector<std::pair<char, std::vector<double>>> commands(const std::string& path) {
  std::vector<std::pair<char, std::vector<double>>> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const char c = path[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out.push_back({c, {}});
      ++i;
    } else if (c == ' ' || c == ',') {
      ++i;
    } else {
      std::size_t used = 0;
      // stod reads one number from the start of the rest and reports its length in used, which
      // moves the position on to the next separator or letter.
      out.back().second.push_back(std::stod(path.substr(i), &used));
      i += used;
    }
  }
  return out;
}

// The line of the start page through the months of a year at the page's
// size: through every month's point, and each piece between two months
// stays within their heights (a Bézier piece lies inside the hull of its
// control points), so nothing rises before the month that brings money.
TEST(MonotonePath, KeepsToTheMonthsOwnAmounts) {
  struct Case {
    const char* name;
    std::vector<double> values;
  } cases[] = {
      {"all money in December", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 500}},
      {"one month in the middle", {0, 0, 0, 0, 0, 300, 0, 0, 0, 0, 0, 0}},
      {"steady growth", {10, 20, 40, 80, 160, 320, 400, 410, 420, 430, 440, 450}},
      {"up and down", {100, 0, 100, 0, 100, 0, 500, 499, 0, 1, 0, 250}},
      {"two months", {0, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineChart chart = _line_chart(c.values, std::nullopt, std::nullopt, 720, 175);
    const auto parts = commands(_monotone_path(chart.drawn_coords));
    // One M for the first month and one C for each month after it.
    ASSERT_EQ(parts.size(), c.values.size());
    EXPECT_EQ(parts[0].first, 'M');
    for (std::size_t m = 1; m < parts.size(); ++m) {
      SCOPED_TRACE(MONTH_LABELS[m]);
      ASSERT_EQ(parts[m].first, 'C');
      const std::vector<double>& v = parts[m].second;
      ASSERT_EQ(v.size(), 6u);
      const double from = chart.points[m - 1].y, to = chart.points[m].y;
      // The last two numbers of a C are its end point. The path is written with one decimal, so it
      // may differ from the exact point by up to 0.05.
      EXPECT_NEAR(v[4], chart.points[m].x, 0.05);
      EXPECT_NEAR(v[5], to, 0.05);
      for (const double control : {v[1], v[3]}) {
        EXPECT_GE(control, std::min(from, to) - 0.05);
        EXPECT_LE(control, std::max(from, to) + 0.05);
      }
      // Control points lie between the two months, in order.
      EXPECT_LT(chart.points[m - 1].x, v[0]);
      EXPECT_LT(v[0], v[2]);
      EXPECT_LT(v[2], chart.points[m].x);
    }
  }
  // December alone: flat on the zero line up to November's point.
  const LineChart december = _line_chart({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 500}, 12, std::nullopt, 720, 175, 12);
  const auto parts = commands(_monotone_path(december.drawn_coords));
  // Piece m ends at month m counted from 0, so 10 is November; piece 11 is the climb to December
  // and is left out. The comparison can be exact because the baseline of 155 loses nothing in one
  // decimal.
  for (std::size_t m = 1; m <= 10; ++m)
    for (const std::size_t k : {1u, 3u, 5u}) EXPECT_EQ(parts[m].second[k], december.baseline) << MONTH_LABELS[m];
}

// With two points the controls lie on the straight line at one and two thirds of the way: 10 and
// 20 of 30. The band runs its lower edge backwards, so the controls come in the order 20, 10.
TEST(MonotonePath, FewPointsAndTheBand) {
  EXPECT_EQ(_monotone_path({}), "");
  EXPECT_EQ(_monotone_path({{34, 155}}), "M 34.0,155.0 L 34.0,155.0");
  EXPECT_EQ(_monotone_path({{0, 0}, {30, 30}}), "M 0.0,0.0 C 10.0,10.0 20.0,20.0 30.0,30.0");
  EXPECT_EQ(_monotone_band_path({}, {{0, 0}}), "");
  EXPECT_EQ(_monotone_band_path({{0, 0}}, {}), "");
  // Along the top, straight down, back along the bottom, closed.
  EXPECT_EQ(_monotone_band_path({{0, 0}, {30, 30}}, {{0, 60}, {30, 90}}),
            "M 0.0,0.0 C 10.0,10.0 20.0,20.0 30.0,30.0 L 30.0,90.0 C 20.0,80.0 10.0,70.0 0.0,60.0 Z");
}

}  // namespace
