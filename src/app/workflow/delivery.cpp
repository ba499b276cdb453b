/*
 * Turns hand-typed delivery input into stored order fields. Typed day counts are parsed into a
 * positive integer or nothing, and the two setters write their column inside a transaction. The
 * deadline change and its history event share one transaction, so neither is kept without the
 * other.
 */
#include "app/workflow/delivery.h"

#include <limits>
#include <string>

#include "app/orders/event_log.h"
#include "app/orders/records.h"
#include "sql/connection.h"
#include "support/encoding.h"
#include "support/text.h"

namespace app::workflow {

namespace {

constexpr std::size_t TRACKING_NUMBER_MAX_CHARS = 80;

// The first `max` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max) {
  // pos is a byte offset that moves by whole code points, so the cut cannot split a character:
  // "äb" with max 1 ends at byte 2.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max && pos < text.size(); ++count) support::encoding::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

support::json::Value days_json(const sql::Value& value) {
  if (value.is_int()) return support::json::Value(value.as_int());
  return support::json::Value();
}

}  // namespace

std::optional<std::int64_t> parse_working_days(std::string_view text) {
  const std::string_view digits = support::text::strip(text);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    // Signs, decimal points and inner spaces end the parse here.
    if (c < '0' || c > '9') return std::nullopt;
    // A value beyond what the column can hold is no sensible number of days.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    // The check above runs before this multiplication because signed overflow is undefined. After
    // 922337203685477580 a 7 still fits exactly, while an 8 is rejected.
    value = value * 10 + (c - '0');
  }
  // Tested after the loop, so "007" gives 7 while "000" gives none.
  if (value == 0) return std::nullopt;
  return value;
}

void set_delivery_override(sql::Connection& db, std::int64_t order_id, const sql::Value& old_value,
                           std::optional<std::int64_t> days) {
  support::json::Value metadata = support::json::Value::object();
  metadata["old_override_days"] = days_json(old_value);
  db.transaction([&] {
    if (!days) {
      orders::records::set_delivery_override(db, order_id, std::nullopt);
      metadata["new_override_days"] = support::json::Value();
      log_status_event(db, order_id, "delivery_changed", std::nullopt, std::nullopt, metadata);
    } else {
      orders::records::set_delivery_override(db, order_id, *days);
      metadata["new_override_days"] = support::json::Value(*days);
      log_status_event(db, order_id, "delivery_changed", std::nullopt, std::nullopt, metadata);
    }
  });
}

void save_tracking_number(sql::Connection& db, std::int64_t order_id, std::string_view typed) {
  // Stripping comes before the cut, so leading white space does not use up any of the 80
  // characters.
  const std::string number = first_chars(support::text::strip(typed), TRACKING_NUMBER_MAX_CHARS);
  db.transaction([&] {
    orders::records::set_tracking_number(db, order_id,
                                         number.empty() ? std::nullopt : std::optional<std::string>(number));
  });
}

}  // namespace app::workflow
