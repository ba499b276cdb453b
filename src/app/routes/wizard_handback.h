#pragma once
// The settings blueprint's side of the hand-back of forms posted from the
// setup wizard (settings/wizard_handback.h): the wizard address of a post,
// the hooks that collect the flashed messages and turn the view's ending
// into a redirect back into the wizard.

#include <optional>
#include <string>

#include "app/settings/wizard_handback.h"
#include "web/response.h"

namespace web {
class Application;
class Blueprint;
}  // namespace web

namespace app::routes::settings_wizard {

// For a POST, the value of the form field `name` when it is a wizard
// address (app::settings::wizard::is_wizard_address); nullopt otherwise and
// for every other method. Needs a request context.
std::optional<std::string> _wizard_target(const std::string& name);

// Installs the hooks on the settings blueprint and the signal receiver on
// every application the blueprint is registered on.
void install(web::Blueprint& blueprint);

}  // namespace app::routes::settings_wizard
