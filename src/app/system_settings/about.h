#pragma once
// The about section of the system tab: version and update state, readiness,
// backups, record counts, sizes, the data folder, LAN state and licences.

#include <filesystem>

#include "app/backup.h"
#include "app/core/config.h"
#include "jinja/value.h"

namespace sql {
class Connection;
}

namespace app::system_settings {

// A path of the current application's configuration (DATA_DIR, DATABASE);
// it lives with the configuration.
using config::config_path;
// The data folder and database of the current application, as the backups
// of the system tab's actions take them.
backup::Paths backup_paths();

// Adds the about section's variables to `context`. Needs an application context.
void about_context(sql::Connection& db, jinja::Dict& context);

}  // namespace app::system_settings
