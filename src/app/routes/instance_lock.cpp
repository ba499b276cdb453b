// The blueprint of the lock on the data folder: an application-wide guard that
// answers every request with status 423 while another instance holds the
// folder (the block page, or JSON for /api/ paths), and the routes that take
// the folder over and give it up.

#include <nlohmann/json.hpp>

#include "app/instance_lock.h"
#include "app/network.h"
#include "app/routes/this_pc.h"
#include "app/core/templating.h"
#include "app/core/version.h"
#include "jinja/value.h"
#include "web/app.h"
#include "web/blueprint.h"
#include "web/context.h"
#include "web/request.h"
#include "web/response.h"

namespace app::instance_lock {

namespace {

using Json = support::json::Value;

bool passes_while_blocked(const std::optional<std::string>& endpoint) {
  return endpoint &&
         (*endpoint == "static" || *endpoint == "instance_lock.override" || *endpoint == "instance_lock.release");
}

const Json* member(const Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(name);
  return it == record.end() ? nullptr : &*it;
}

// The holder's address as a link: only http and https, since the record
// comes from a file that other PCs (and anything with access to the
// folder) write.
std::optional<std::string> link_of(const Json* url) {
  if (!url || !url->is_string()) return std::nullopt;
  const std::string& text = url->get_ref<const std::string&>();
  std::string scheme;
  for (char c : text.substr(0, 8)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0) return std::nullopt;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || c == ' ') return std::nullopt;
  return text;
}

web::Response blocked_answer(const web::Request& request, const Json& foreign, double now) {
  const Json* host = member(foreign, "host");
  if (request.path.rfind("/api/", 0) == 0) {
    return web::jsonify(nlohmann::json{{"error", "locked"}, {"host", host ? nlohmann::json(*host) : nullptr}}, 423);
  }
  std::string foreign_host = "einem anderen Gerät";
  if (host && host->is_string() && !host->get_ref<const std::string&>().empty())
    foreign_host = host->get<std::string>();
  const Json* started = member(foreign, "started_at");

  jinja::Dict context;
  context.set(std::string("app_name"), jinja::Value(version::APP_NAME));
  context.set(std::string("foreign_host"), jinja::Value(foreign_host));
  context.set(std::string("foreign_since"),
              jinja::Value(format_ts(started ? std::optional<Json>(*started) : std::nullopt)));
  context.set(std::string("heartbeat_age"), jinja::Value(static_cast<std::int64_t>(heartbeat_age(foreign, now))));
  context.set(std::string("stale_after"), jinja::Value(static_cast<std::int64_t>(STALE_AFTER_SECONDS)));
  const auto link = link_of(member(foreign, "url"));
  context.set(std::string("foreign_url"), link ? jinja::Value(*link) : jinja::Value::none());
  return render_page("instance_locked.html", context, 423);
}

std::optional<web::Response> guard(web::Request& request) {
  const auto lock = current();
  {
    // Every request of an active instance ends here, without touching the file.
    const State state = lock->state();
    if (!state.started || !state.blocked) return std::nullopt;
  }
  if (passes_while_blocked(request.endpoint)) return std::nullopt;
  lock->check_lock();
  const State state = lock->state();
  if (!state.blocked || !state.foreign) return std::nullopt;
  return blocked_answer(request, *state.foreign, lock->now());
}

web::Response override_view(web::Request&) {
  const auto lock = current();
  lock->rearm();
  lock->take_over();
  return web::redirect("/");
}

web::Response release_view(web::Request&) {
  if (!routes::this_pc::is_local_request()) return web::jsonify(nlohmann::json{{"error", "forbidden"}}, 403);
  current()->release();
  web::current_app().logger().info("Sperrdatei freigegeben.");
  return web::jsonify(nlohmann::json{{"released", true}});
}

}  // namespace

web::Blueprint& bp() {
  static web::Blueprint& blueprint = []() -> web::Blueprint& {
    static web::Blueprint b("instance_lock", "/instanz");
    b.before_app_request(guard);
    b.route("/uebernehmen", "override", override_view, {"POST"});
    b.route("/freigeben", "release", release_view, {"POST"});
    return b;
  }();
  return blueprint;
}

}  // namespace app::instance_lock
