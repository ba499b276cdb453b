#pragma once
// The in-app notification log: short German messages with a category and an
// optional local link. Work without a page of its own (workers, start-up)
// reports here with push(); the pages poll new entries. The messages that
// pages flash after an action are kept as well, already read and quiet.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "jinja/value.h"

namespace sql {
class Connection;
}
namespace web {
class Response;
}

namespace app::notifications {

inline constexpr int KEEP_DAYS = 180;

// One row of the log as the pages get it.
struct Notification {
  std::int64_t id = 0;
  std::string message;
  std::string category;
  std::optional<std::string> link;
  std::string created_at;  // UTC, "YYYY-MM-DD HH:MM:SS"
  bool read = false;
};

nlohmann::json to_json(const Notification& n);
jinja::Value to_value(const Notification& n);

// Adds an unread notification and deletes every entry older than KEEP_DAYS
// days, in one db.transaction() on the connection of the current application
// context (inside the caller's transaction, they join it). Throws without an
// application context.
void push(const std::string& message, const std::string& category = "info",
          const std::optional<std::string>& link = std::nullopt);

struct Since {
  std::vector<Notification> notifications;  // oldest first, at most 50, never quiet ones
  std::int64_t latest_id = 0;               // highest id of the log, 0 when empty
  std::int64_t unread = 0;
};
// Entries after `since_id`; none at all (only the figures) for nullopt.
Since get_since(std::optional<std::int64_t> since_id);

// The newest entries of both kinds, newest first.
std::vector<Notification> recent(int limit = 15);
std::vector<Notification> all_entries(int limit = 500);

// Marks every unread entry read now and commits.
void mark_all_read();

// Before-request hook: remembers how many flashed messages were pending.
void remember_flash_count();
// After-request hook: records the messages flashed during the request and
// still pending as read, quiet entries linked to the page they lead to.
void log_flashes(web::Response& response);

}  // namespace app::notifications
