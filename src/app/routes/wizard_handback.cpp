#include "app/settings/wizard_handback.h"

#include <nlohmann/json.hpp>

#include "web/app.h"
#include "web/blueprint.h"
#include "web/context.h"
#include "web/request.h"
#include "web/session.h"

namespace app::settings_wizard {

namespace {

constexpr std::string_view WIZARD_PREFIX = "/einrichtung/";

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, in UTF-8 the
// byte 0xC2 followed by 0x80 to 0x9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

CollectedFlashes* collection() {
  if (!web::has_app_context()) return nullptr;
  return web::g().get<CollectedFlashes>(WIZARD_FLASHES);
}

}  // namespace

std::optional<std::string> _wizard_target(const std::string& name) {
  const web::Request& request = web::request();
  if (request.method != "POST") return std::nullopt;
  const std::string value = request.form.get(name, "");
  if (!value.starts_with(WIZARD_PREFIX)) return std::nullopt;
  if (value.find("//") != std::string::npos) return std::nullopt;
  if (value.find('\\') != std::string::npos) return std::nullopt;
  if (has_control_character(value)) return std::nullopt;
  return value;
}

void _remember_flash(web::Application&, const std::string& message, const std::string& category) {
  if (CollectedFlashes* collected = collection()) collected->emplace_back(message, category);
}

void _wizard_start() {
  if (!_wizard_target("wizard_ok") && !_wizard_target("wizard_err")) return;
  web::g().set(WIZARD_FLASHES, CollectedFlashes{});
  // The messages already waiting in the session: a page the view shows
  // (and that is then discarded) takes them out with its own.
  nlohmann::json pending = web::session().get("_flashes", nlohmann::json::array());
  if (!pending.is_array()) pending = nlohmann::json::array();
  web::g().set(WIZARD_PENDING, std::move(pending));
}

void keep_own_response() {
  if (web::has_app_context()) web::g().pop(WIZARD_FLASHES);
}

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

void install(web::Blueprint& blueprint) {
  blueprint.before_request([](web::Request&) -> std::optional<web::Response> {
    _wizard_start();
    return std::nullopt;
  });
  blueprint.after_request([](web::Response& response) { _wizard_redirect(response); });
  blueprint.record([](web::Application& app) { app.connect_message_flashed(_remember_flash); });
}

}  // namespace app::settings_wizard
