/*
 * Keeps the notification history in the database and reads it back for pages and polling. Entries
 * arrive in two ways: push stores an unread one, while log_flashes copies the flash messages a
 * request has added, already read and quiet. For the latter, remember_flash_count has to run
 * before the request's own code and log_flashes after it, since the count kept in web::g() marks
 * where the new flashes begin.
 */
#include "app/notifications.h"

#include "app/db/connection.h"
#include "app/core/urls.h"
#include "web/context.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace app::notifications {

namespace {

constexpr const char* FLASH_COUNT = "_flash_count";

// Applies to flashes only: "warning", for example, is stored as "info". push stores its category
// as given.
std::string flash_category(const std::string& category) {
  if (category == "success" || category == "error") return category;
  return "info";
}

// Null texts become empty strings, but a null link stays unset so that to_json and to_value can
// pass it on as null or none.
Notification _row(const sql::Row& row) {
  Notification n;
  n.id = row["id"].as_int();
  n.message = row["message"].is_null() ? std::string() : row.get<std::string>("message");
  n.category = row["category"].is_null() ? std::string() : row.get<std::string>("category");
  if (!row["link"].is_null()) n.link = row.get<std::string>("link");
  n.created_at = row["created_at"].is_null() ? std::string() : row.get<std::string>("created_at");
  n.read = !row["read_at"].is_null();
  return n;
}

std::vector<Notification> rows_of(sql::Connection& db, std::string_view sql, const sql::Params& params) {
  std::vector<Notification> out;
  for (const sql::Row& row : db.execute(sql, params)) out.push_back(_row(row));
  return out;
}

}  // namespace

// Carries the same six keys as to_value; a new field belongs in both, so that scripts and
// templates see the same entry.
nlohmann::json to_json(const Notification& n) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = n.id;
  j["message"] = n.message;
  j["category"] = n.category;
  j["link"] = n.link ? nlohmann::json(*n.link) : nlohmann::json(nullptr);
  j["created_at"] = n.created_at;
  j["read"] = n.read;
  return j;
}

jinja::Value to_value(const Notification& n) {
  jinja::Dict d;
  d.set(std::string("id"), jinja::Value(n.id));
  d.set(std::string("message"), jinja::Value(n.message));
  d.set(std::string("category"), jinja::Value(n.category));
  d.set(std::string("link"), n.link ? jinja::Value(*n.link) : jinja::Value::none());
  d.set(std::string("created_at"), jinja::Value(n.created_at));
  d.set(std::string("read"), jinja::Value(n.read));
  return jinja::Value(std::move(d));
}

void push(const std::string& message, const std::string& category, const std::optional<std::string>& link) {
  sql::Connection& db = db::get_db();
  db.transaction([&] {
    db.execute("INSERT INTO notifications (message, category, link) VALUES (?, ?, ?)",
               {message, category, sql::Value(link)});
    // Each push also clears old entries, in the same transaction as the insert. If KEEP_DAYS were
    // 30, the modifier would read "-30 days".
    db.execute("DELETE FROM notifications WHERE created_at < datetime('now', ?)",
               {"-" + std::to_string(KEEP_DAYS) + " days"});
  });
}

Since get_since(std::optional<std::int64_t> since_id) {
  sql::Connection& db = db::get_db();
  Since result;
  result.latest_id = db.scalar("SELECT COALESCE(MAX(id), 0) AS m FROM notifications").as_int();
  result.unread = db.scalar("SELECT COUNT(*) AS n FROM notifications WHERE read_at IS NULL").as_int();
  // Without a since_id the caller gets just the two numbers and an empty list, not the whole
  // history.
  if (!since_id) return result;
  // Oldest first and at most 50. Quiet rows are left out here although they count towards
  // latest_id; the unread number skips them because log_flashes stores them with read_at set.
  result.notifications =
      rows_of(db, "SELECT * FROM notifications WHERE id > ? AND quiet = 0 ORDER BY id LIMIT 50", {*since_id});
  return result;
}

// Newest first, the reverse of get_since, and with the quiet rows.
std::vector<Notification> recent(int limit) {
  return rows_of(db::get_db(), "SELECT * FROM notifications ORDER BY id DESC LIMIT ?", {limit});
}

std::vector<Notification> all_entries(int limit) {
  return rows_of(db::get_db(), "SELECT * FROM notifications ORDER BY id DESC LIMIT ?", {limit});
}

void mark_all_read() {
  sql::Connection& db = db::get_db();
  // Touches unread rows only, so entries read earlier keep their time.
  db.transaction([&] { db.execute("UPDATE notifications SET read_at = datetime('now') WHERE read_at IS NULL"); });
}

void remember_flash_count() {
  const nlohmann::json flashes = web::session().get("_flashes", nlohmann::json::array());
  web::g().set<std::int64_t>(FLASH_COUNT, flashes.is_array() ? static_cast<std::int64_t>(flashes.size()) : 0);
}

void log_flashes(web::Response& response) {
  const web::Request& request = web::request();
  const nlohmann::json flashes = web::session().get("_flashes", nlohmann::json::array());
  const std::int64_t* counted = web::g().get<std::int64_t>(FLASH_COUNT);
  // Nothing is recorded without a remembered count or when the list has not grown, as after a page
  // has shown and emptied it. With a count of 2 and 3 flashes now, only index 2 is new.
  if (!counted || !flashes.is_array() || static_cast<std::int64_t>(flashes.size()) <= *counted) return;

  std::string link = request.path;
  const auto location = response.location();
  if ((response.status == 301 || response.status == 302 || response.status == 303) && location && !location->empty()) {
    const urls::SplitUrl target = urls::urlsplit(*location);
    // After a redirect the entry links to the page the user lands on, as path and query. A target
    // on another host is not taken over; the link then stays the request's own path.
    if (target.netloc.empty() || target.netloc == request.host()) {
      link = target.path;
      if (!target.query.empty()) link += "?" + target.query;
    }
  }

  try {
    sql::Connection& db = db::get_db();
    db.transaction([&] {
      for (size_t i = static_cast<size_t>(*counted); i < flashes.size(); ++i) {
        const nlohmann::json& pair = flashes[i];
        // A flash is a pair of category and message; anything shorter or of another shape is
        // skipped without stopping the rest.
        if (!pair.is_array() || pair.size() < 2) continue;
        const std::string category = pair[0].is_string() ? pair[0].get<std::string>() : std::string();
        // A message that is not text is stored as its JSON form.
        const std::string message = pair[1].is_string() ? pair[1].get<std::string>() : pair[1].dump();
        // read_at is set at once because the user sees the flash on the page itself; quiet = 1
        // keeps get_since from reporting it again.
        db.execute(
            "INSERT INTO notifications (message, category, link, read_at, quiet) "
            "VALUES (?, ?, ?, datetime('now'), 1)",
            {message, flash_category(category), link});
      }
    });
  } catch (...) {
    // Recording is a history aid: a failure must not change the answer.
  }
}

}  // namespace app::notifications
