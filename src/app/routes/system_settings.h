#pragma once
// The system tab of the settings page (blueprint `settings`): licences and
// release notes, backups, LAN sharing and firewall, the data folder, the
// settings export and import, and the data reset.

namespace app::routes::system_settings {

// Installs the system sections' templates, the about section's context part
// and the views; before the settings blueprint is registered.
void add_settings_views();

}  // namespace app::routes::system_settings
