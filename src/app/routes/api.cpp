#include "app/routes/api.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/filters.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/notifications.h"
#include "app/web_security.h"
#include "jinja/value.h"
#include "support/encoding.h"
#include "support/numbers.h"
#include "web/app.h"
#include "web/request.h"
#include "web/response.h"

namespace app::routes::api {

namespace {

// The first `n` characters of a UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) support::encoding::next_code_point(text, pos);
  return text.substr(0, pos);
}

jinja::List values_of(const std::vector<notifications::Notification>& entries) {
  jinja::List out;
  for (const auto& n : entries) out.push_back(notifications::to_value(n));
  return out;
}

}  // namespace

void add_rules(web::Application& app) {
  app.add_url_rule("/api/status", "api_status", [](web::Request&) {
    bool connected = false;
    try {
      db::get_db().execute("SELECT 1");
      connected = true;
    } catch (...) {
    }
    // What jsonify makes of {"db_connected": …}; polled every few seconds
    // by every open page, so written out once.
    return web::Response(connected ? "{\"db_connected\":true}\n" : "{\"db_connected\":false}\n", 200,
                         "application/json");
  });

  app.add_url_rule("/api/notifications", "api_notifications", [](web::Request& request) {
    std::optional<std::int64_t> since;
    if (const auto text = request.args.get("since")) since = support::parse_int(*text);
    const auto result = notifications::get_since(since);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& n : result.notifications) list.push_back(notifications::to_json(n));
    return web::jsonify(
        nlohmann::json{{"notifications", list}, {"latest_id", result.latest_id}, {"unread", result.unread}});
  });

  app.add_url_rule("/api/notifications/recent", "api_notifications_recent", [](web::Request&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& n : notifications::recent()) {
      nlohmann::json entry = notifications::to_json(n);
      entry["created_label"] = first_chars(format_date_de(n.created_at), 16);
      list.push_back(std::move(entry));
    }
    return web::jsonify(nlohmann::json{{"notifications", list}});
  });

  app.add_url_rule("/api/notifications/read", "api_notifications_read",
                   [](web::Request&) {
                     notifications::mark_all_read();
                     return web::jsonify(nlohmann::json{{"ok", true}});
                   },
                   {"POST"});

  // Visiting the page marks every entry read, but only when the user asked
  // for it: a foreign page that loads it (as an image, say) must not clear
  // the unread count. Where the browser does not tell, the page offers the
  // marking as a button.
  app.add_url_rule("/meldungen", "notifications_page",
                   [](web::Request& request) {
                     if (request.method == "POST") {
                       notifications::mark_all_read();
                       return web::redirect(web::url_for("notifications_page"));
                     }
                     const auto entries = notifications::all_entries();
                     const bool mark = web_security::own_navigation();
                     if (mark) notifications::mark_all_read();
                     const bool unread_left =
                         !mark && std::any_of(entries.begin(), entries.end(), [](const auto& n) { return !n.read; });
                     jinja::Dict context;
                     context.set(std::string("entries"), jinja::Value(values_of(entries)));
                     context.set(std::string("unread_left"), jinja::Value(unread_left));
                     return render_page("notifications.html", context);
                   },
                   {"GET", "POST"});
}

}  // namespace app::routes::api
