#pragma once
// The blueprint `legal` under /rechtliches (the program's terms of use and
// their acceptance) and the legal-document views of the settings page.

#include <optional>
#include <string>
#include <string_view>

namespace app::routes::legal {

// A return target from a page: a non-empty local path that begins with "/"
// and not with "//" and holds no backslash and no control character,
// unchanged; anything else nullopt.
std::optional<std::string> _safe_target(std::optional<std::string_view> value);

// Adds the legal-document views (mode, footer links, fetch, upload, file,
// archive, delete) to the settings blueprint. Must run before the settings
// blueprint is registered on an application; later calls do nothing.
void add_settings_views();

}  // namespace app::routes::legal
