#pragma once
// The blueprint `legal` under /rechtliches (the program's terms of use and
// their acceptance) and the legal-document views of the settings page.

namespace app::routes::legal {

// Adds the legal-document views (mode, footer links, fetch, upload, file,
// archive, delete) to the settings blueprint. Must run before the settings
// blueprint is registered on an application; later calls do nothing.
void add_settings_views();

}  // namespace app::routes::legal
