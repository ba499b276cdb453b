/*
 * Appends steps to order_status_history, names the event type for a status change and reads stored
 * metadata back. Empty metadata goes in as NULL, which the reader returns as nullopt.
 */
#include "app/orders/event_log.h"

#include "sql/connection.h"

namespace app::workflow {

std::string_view status_transition_event_type(std::string_view new_status) {
  // For example, "versendet" matches the second entry and gives "shipped".
  for (const auto& [status, event_type] : PROGRESS_EVENT_TYPES)
    if (status == new_status) return event_type;
  return "status_changed";
}

std::int64_t log_status_event(sql::Connection& db, std::int64_t order_id, std::string_view event_type,
                              std::optional<std::string> old_status, std::optional<std::string> new_status,
                              const std::optional<support::json::Value>& metadata) {
  std::optional<std::string> metadata_json;
  if (metadata && !metadata->is_null() && !metadata->empty()) metadata_json = support::json::dumps(*metadata);
  db.execute(
      "INSERT INTO order_status_history (order_id, event_type, old_status, new_status, metadata_json) "
      "VALUES (?, ?, ?, ?, ?)",
      {order_id, std::string(event_type), old_status, new_status, metadata_json});
  // This is the id of the connection's latest insert, so no other insert may come between.
  return db.last_insert_rowid();
}

std::optional<support::json::Value> event_metadata(const sql::Row& event) {
  const sql::Value& raw = event["metadata_json"];
  if (!raw.is_text() || raw.as_text().empty()) return std::nullopt;
  // Damaged text throws and is caught; valid JSON of another kind, such as [1, 2], fails the
  // object test. Both end at the nullopt below.
  try {
    support::json::Value parsed = support::json::parse(raw.as_text());
    if (parsed.is_object()) return parsed;
  } catch (const support::json::ParseError&) {
  }
  return std::nullopt;
}

}  // namespace app::workflow
