#pragma once
// The delivery-time estimate of an order in working days: worked out from
// the parts' print time when an order is saved, and the text the order page
// and the offer show for the stored fields. Reads only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/order_editor/form.h"

namespace sql {
class Connection;
class Row;
}  // namespace sql

namespace app::order_editor {

namespace detail {
// Production days (at least the minimum; the print hours over the working
// day, rounded up, plus one) and shipping days. No value when the print time
// is too large for a count of days.
std::optional<std::int64_t> _compute_delivery_calculated_days(const std::vector<OrderPart>& items,
                                                              double min_production_days, double workday_hours,
                                                              double shipping_days);
}  // namespace detail

struct DeliveryFields {
  std::optional<std::int64_t> delivery_calculated_days;
  std::optional<std::int64_t> delivery_range_min;
  std::optional<std::int64_t> delivery_range_max;
  bool operator==(const DeliveryFields&) const = default;
};
DeliveryFields _recompute_delivery_fields(sql::Connection& db, const OrderForm& data,
                                          const std::vector<OrderPart>& items);

// The stored delivery fields of an order.
struct DeliveryInput {
  std::string order_type;
  std::optional<std::int64_t> delivery_override_days;
  std::optional<std::int64_t> delivery_calculated_days;
  std::optional<std::int64_t> delivery_range_min;
  std::optional<std::int64_t> delivery_range_max;
  static DeliveryInput from_row(const sql::Row& order);
};

struct DeliverySummary {
  std::string display;
  std::optional<std::int64_t> effective_days;
  std::optional<std::int64_t> baseline_days;
  bool is_override = false;
  bool digital = false;
  bool operator==(const DeliverySummary&) const = default;
};
DeliverySummary delivery_summary(const DeliveryInput& order);
DeliverySummary delivery_summary(const sql::Row& order);

}  // namespace app::order_editor
