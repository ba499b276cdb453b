#pragma once
// What a request left in the database, read back for checks: the newest
// flashed message and an order's events.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sql/connection.h"

namespace test_common {

// The newest flashed message as (category, text); empty when there is none.
inline std::pair<std::string, std::string> newest_flash(sql::Connection& db) {
  const auto row = db.query_one("SELECT category, message FROM notifications ORDER BY id DESC LIMIT 1");
  if (!row) return {};
  return {(*row)["category"].as_text(), (*row)["message"].as_text()};
}

// The order's events as "type old>new {metadata}", oldest first; the
// statuses and the metadata only where they are stored.
inline std::vector<std::string> order_events(sql::Connection& db, std::int64_t order) {
  std::vector<std::string> out;
  for (const sql::Row& r : db.query("SELECT * FROM order_status_history WHERE order_id = ? ORDER BY id", {order})) {
    std::string line = r["event_type"].as_text();
    if (r["old_status"].is_text() || r["new_status"].is_text())
      line += " " + (r["old_status"].is_text() ? r["old_status"].as_text() : "") + ">" +
              (r["new_status"].is_text() ? r["new_status"].as_text() : "");
    if (r["metadata_json"].is_text()) line += " " + r["metadata_json"].as_text();
    out.push_back(line);
  }
  return out;
}

}  // namespace test_common
