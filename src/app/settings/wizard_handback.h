#pragma once
// Hand-back of settings forms posted from the setup wizard: the wizard's
// step pages embed the settings forms and post them to the settings routes
// with the hidden fields `wizard_ok` and `wizard_err`. The settings views end
// as always (a redirect to their tab, or the page shown again); the
// blueprint's after-request hook turns that ending into a redirect back into
// the wizard, to the error address when an error message was flashed, and
// makes sure the messages reach the wizard page.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/response.h"

namespace web {
class Application;
class Blueprint;
}  // namespace web

namespace app::settings_wizard {

// The name of the per-request store of the collected messages.
inline constexpr const char* WIZARD_FLASHES = "wizard_flashes";
// Where the messages pending when the hand-back began are kept.
inline constexpr const char* WIZARD_PENDING = "wizard_pending_flashes";

// (message, category) in the order they were flashed.
using CollectedFlashes = std::vector<std::pair<std::string, std::string>>;

// For a POST, the value of the form field `name` when it is a wizard
// address: it begins with "/einrichtung/", holds no "//", no backslash and no
// control character (which could split the Location header). nullopt
// otherwise and for every other method. Needs a request context.
std::optional<std::string> _wizard_target(const std::string& name);

// Flash-signal receiver: appends the message to the collection of the
// current request while a hand-back is under way.
void _remember_flash(web::Application& sender, const std::string& message, const std::string& category);

// Before-request hook: starts a collection for a wizard post.
void _wizard_start();

// After-request hook: the response unchanged, or a redirect into the wizard.
void _wizard_redirect(web::Response& response);

// A view that answers a wizard post with a wizard page of its own calls
// this before it returns; its response then passes unchanged.
void keep_own_response();

// Installs the hooks on the settings blueprint and the signal receiver on
// every application the blueprint is registered on.
void install(web::Blueprint& blueprint);

}  // namespace app::settings_wizard
