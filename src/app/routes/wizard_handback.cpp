#include "app/routes/wizard_handback.h"

#include <nlohmann/json.hpp>

#include "web/app.h"
#include "web/blueprint.h"
#include "web/context.h"
#include "web/request.h"
#include "web/session.h"

namespace app::routes::settings_wizard {

namespace {

using app::settings::wizard::CollectedFlashes;
using app::settings::wizard::WIZARD_FLASHES;
using app::settings::wizard::WIZARD_PENDING;

CollectedFlashes* collection() {
  if (!web::has_app_context()) return nullptr;
  return web::g().get<CollectedFlashes>(WIZARD_FLASHES);
}

}  // namespace

std::optional<std::string> _wizard_target(const std::string& name) {
  const web::Request& request = web::request();
  if (request.method != "POST") return std::nullopt;
  std::string value = request.form.get(name, "");
  if (!app::settings::wizard::is_wizard_address(value)) return std::nullopt;
  return value;
}

namespace {
// Flash-signal receiver: appends the message to the collection of the
// current request while a hand-back is under way.
void _remember_flash(web::Application&, const std::string& message, const std::string& category) {
  if (CollectedFlashes* collected = collection()) collected->emplace_back(message, category);
}

// Before-request hook: starts a collection for a wizard post.
void _wizard_start() {
  if (!_wizard_target("wizard_ok") && !_wizard_target("wizard_err")) return;
  web::g().set(WIZARD_FLASHES, CollectedFlashes{});
  // The messages already waiting in the session: a page the view shows
  // (and that is then discarded) takes them out with its own.
  nlohmann::json pending = web::session().get("_flashes", nlohmann::json::array());
  if (!pending.is_array()) pending = nlohmann::json::array();
  web::g().set(WIZARD_PENDING, std::move(pending));
}

// After-request hook: the response unchanged, or a redirect into the wizard.
void _wizard_redirect(web::Response& response) {
  const CollectedFlashes* collected = collection();
  if (!collected) return;
  if (response.mimetype() == "application/json") return;

  bool failed = false;
  for (const auto& [message, category] : *collected)
    if (category == "error") failed = true;
  std::optional<std::string> target = _wizard_target(failed ? "wizard_err" : "wizard_ok");
  if (!target) target = _wizard_target("wizard_ok");
  if (!target) return;

  if (response.status == 200) {
    // The page is discarded: its messages go to the wizard page instead.
    const CollectedFlashes messages = *collected;
    web::g().pop(WIZARD_FLASHES);  // the re-flashes below are not collected
    nlohmann::json pending = nlohmann::json::array();
    if (const auto* kept = web::g().get<nlohmann::json>(WIZARD_PENDING)) pending = *kept;
    // Put back what was waiting before the request, then this request's
    // messages once, so neither is lost nor shown twice.
    web::session().set("_flashes", std::move(pending));
    for (const auto& [message, category] : messages) web::flash(message, category);
    response = web::redirect(*target, 302);
    return;
  }
  if (response.status >= 300 && response.status <= 399) {
    // The view's messages are still pending in the session.
    response = web::redirect(*target, 302);
  }
}
}  // namespace

void install(web::Blueprint& blueprint) {
  blueprint.before_request([](web::Request&) -> std::optional<web::Response> {
    _wizard_start();
    return std::nullopt;
  });
  blueprint.after_request([](web::Response& response) { _wizard_redirect(response); });
  blueprint.record([](web::Application& app) { app.connect_message_flashed(_remember_flash); });
}

}  // namespace app::routes::settings_wizard
