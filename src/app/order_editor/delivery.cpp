/*
 * Estimates an order's delivery time in working days and words the stored figures for display.
 * _recompute_delivery_fields derives the figures from the form, the parts and the settings;
 * delivery_summary later chooses among them, with the override first, then the calculated days,
 * then the range. The two sides depend on each other: calculated days hide the range of a standard
 * order, so they are filled in there only when they exceed it.
 */
#include "app/order_editor/delivery.h"

#include <cmath>

#include "app/order_editor/parts.h"
#include "app/db/settings.h"
#include "sql/connection.h"
#include "support/numbers.h"

namespace app::order_editor {
using detail::_compute_delivery_calculated_days;

namespace {

// The test must come before the cast, since converting NaN, infinity or a number outside the
// 64-bit range is undefined. Fractions are cut off, so 4.5 becomes 4.
std::optional<std::int64_t> days_of(double days) {
  // Beyond this a count of days means nothing and would not fit the column.
  if (!std::isfinite(days) || std::fabs(days) > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(days);
}

// A column that is absent, null or text gives no value, so rows read with fewer columns work too.
// A stored 7.9 is read as 7.
std::optional<std::int64_t> column_int(const sql::Row& row, const char* name) {
  if (!row.contains(name)) return std::nullopt;
  const sql::Value& value = row[name];
  if (value.is_int()) return value.as_int();
  if (value.is_double() && std::isfinite(value.as_double())) return days_of(std::trunc(value.as_double()));
  return std::nullopt;
}

std::string days_text(std::int64_t days) {
  return support::int_str(days) + (days == 1 ? " Werktag" : " Werktage");
}

// Zero days count as not filled in. The override is not tested with this, so a stored override of
// 0 still takes precedence.
bool set(const std::optional<std::int64_t>& value) {
  return value && *value != 0;
}

}  // namespace

namespace detail {
// Example: parts of 10 and 9 hours, 8 hours a day, a minimum of 2 and 2 shipping days. 19 / 8 is
// rounded up to 3, plus one makes 4, which is above the minimum, and shipping brings it to 6.
// Parts without a print time add nothing.
std::optional<std::int64_t> _compute_delivery_calculated_days(const std::vector<OrderPart>& items,
                                                              double min_production_days, double workday_hours,
                                                              double shipping_days) {
  double total = 0;
  for (const OrderPart& item : items) total += item.print_time_hours.value_or(0);
  // A working day of 0 hours would divide by zero, so 8 hours are used instead.
  const double per_day = workday_hours != 0 ? workday_hours : 8.0;
  const double production = std::max(min_production_days, std::ceil(total / per_day) + 1);
  return days_of(production + shipping_days);
}
}  // namespace detail

namespace {
// The print hours the article positions still need beyond free stock,
// rounded to two places; reserves nothing and leaves `items` unchanged.
double _standard_print_hours(sql::Connection& db, const std::vector<OrderPart>& items) {
  double hours = 0;
  for (const OrderPart& item : items) {
    if (!item.article_id || *item.article_id == 0) continue;
    // _apply_article fills in the part it is given, so it gets a copy and the caller's items stay
    // as submitted.
    OrderPart copy = item;
    _apply_article(db, copy);
    hours += copy.print_time_hours.value_or(0);
  }
  return rounded(hours, 2).value_or(0);
}
}  // namespace

DeliveryFields _recompute_delivery_fields(sql::Connection& db, const OrderForm& data,
                                          const std::vector<OrderPart>& items) {
  DeliveryFields fields;
  // Digital and own orders get no estimate: all three fields stay empty.
  if (data.order_type == "digital" || data.own_order) return fields;
  const bool shipped = data.shipping_method && !data.shipping_method->empty();
  if (data.order_type == "standard") {
    const std::int64_t lo = settings::get_standard_delivery_days_min(db);
    const std::int64_t hi = settings::get_standard_delivery_days_max(db);
    const double hours = _standard_print_hours(db, items);
    std::optional<std::int64_t> calc;
    // Without this test the calculation would still yield at least one production day even when
    // stock covers everything. The summed hours go in as one made-up part because the calculation
    // looks only at print hours.
    if (hours > 0) {
      OrderPart single;
      single.print_time_hours = hours;
      calc = _compute_delivery_calculated_days({single}, static_cast<double>(settings::get_min_production_days(db)),
                                               settings::get_workday_hours(db),
                                               shipped ? static_cast<double>(settings::get_shipping_days(db)) : 0.0);
    }
    // With a range of 3 to 5 days, a result of 5 is dropped and the range is shown, while 6 is
    // kept and shown instead of it.
    if (calc && *calc > hi) fields.delivery_calculated_days = calc;
    fields.delivery_range_min = lo;
    fields.delivery_range_max = hi;
    return fields;
  }
  // For the remaining order types the result is stored even with no print hours; the minimum
  // production time and shipping then make up the estimate.
  fields.delivery_calculated_days = _compute_delivery_calculated_days(
      items, static_cast<double>(settings::get_min_production_days(db)), settings::get_workday_hours(db),
      shipped ? static_cast<double>(settings::get_shipping_days(db)) : 0.0);
  return fields;
}

// Missing columns leave their fields empty. Without an order type, delivery_summary takes the path
// for orders that are neither digital nor standard.
DeliveryInput DeliveryInput::from_row(const sql::Row& order) {
  DeliveryInput input;
  if (order.contains("order_type") && order["order_type"].is_text()) input.order_type = order["order_type"].as_text();
  input.delivery_override_days = column_int(order, "delivery_override_days");
  input.delivery_calculated_days = column_int(order, "delivery_calculated_days");
  input.delivery_range_min = column_int(order, "delivery_range_min");
  input.delivery_range_max = column_int(order, "delivery_range_max");
  return input;
}

// Example for a standard order with a range of 3 to 5 and nothing else: the display reads "3–5
// Werktage", the baseline is 3 and the effective days are 5. An override of 7 changes display and
// effective days to 7 but leaves the baseline at 3.
DeliverySummary delivery_summary(const DeliveryInput& order) {
  DeliverySummary summary;
  if (order.order_type == "digital") {
    summary.display = "per E-Mail nach der Zahlung";
    summary.digital = true;
    return summary;
  }
  const auto& override_days = order.delivery_override_days;
  const auto& calc = order.delivery_calculated_days;
  summary.is_override = override_days.has_value();
  // The dash remains when none of the branches below finds a usable figure.
  summary.display = "\u2013";
  if (order.order_type == "standard") {
    const auto& lo = order.delivery_range_min;
    const auto& hi = order.delivery_range_max;
    // The baseline ignores the override, so it tells what would apply without one.
    summary.baseline_days = set(calc) ? calc : lo;
    if (override_days) {
      summary.display = days_text(*override_days);
      summary.effective_days = override_days;
    } else if (set(calc)) {
      summary.display = days_text(*calc);
      summary.effective_days = calc;
    } else if (set(lo) && set(hi)) {
      summary.display =
          *lo != *hi ? support::int_str(*lo) + "\u2013" + support::int_str(*hi) + " Werktage" : days_text(*lo);
      // The upper end counts as effective, so whoever calculates with it uses the later day.
      summary.effective_days = hi;
    }
    return summary;
  }
  summary.baseline_days = calc;
  if (override_days) {
    summary.display = days_text(*override_days);
    summary.effective_days = override_days;
  } else if (set(calc)) {
    summary.display = days_text(*calc);
    summary.effective_days = calc;
  }
  return summary;
}

DeliverySummary delivery_summary(const sql::Row& order) {
  return delivery_summary(DeliveryInput::from_row(order));
}

}  // namespace app::order_editor
