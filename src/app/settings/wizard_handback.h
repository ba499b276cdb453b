#pragma once
// Hand-back of settings forms posted from the setup wizard: the wizard's
// step pages embed the settings forms and post them to the settings routes
// with the hidden fields `wizard_ok` and `wizard_err`. The settings views end
// as always (a redirect to their tab, or the page shown again); the settings
// blueprint's hooks (routes/wizard_handback) turn that ending into a redirect
// back into the wizard, to the error address when an error message was
// flashed, and make sure the messages reach the wizard page. Here: which
// addresses count as the wizard's, and the store of the collected messages.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::settings::wizard {

// The name of the per-request store of the collected messages.
inline constexpr const char* WIZARD_FLASHES = "wizard_flashes";
// Where the messages pending when the hand-back began are kept.
inline constexpr const char* WIZARD_PENDING = "wizard_pending_flashes";

// (message, category) in the order they were flashed.
using CollectedFlashes = std::vector<std::pair<std::string, std::string>>;

// Whether a posted `wizard_ok` or `wizard_err` value is a wizard address: it
// begins with "/einrichtung/", holds no "//", no backslash and no control
// character (which could split the Location header).
bool is_wizard_address(std::string_view value);

// A view that answers a wizard post with a wizard page of its own calls
// this before it returns; its response then passes unchanged.
void keep_own_response();

}  // namespace app::settings::wizard
