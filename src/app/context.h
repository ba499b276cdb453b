#pragma once
// The values every template gets besides its own: whether the database
// answers, the shop's display name, the style sheet's version, whether the
// browser sits on another computer, the server's host name, the product
// name and id, and the version of a waiting important update.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "jinja/value.h"

namespace sql {
class Connection;
}

namespace app {

// `static_folder`: the application's static folder (for css/app.css).
jinja::Dict inject_status(const std::filesystem::path& static_folder);

// The version text of a waiting important update, asked of the updater;
// nullopt while none is known. The updater installs its status function here.
using UpdateStatusFunction = std::function<std::optional<std::string>(sql::Connection& db)>;
void set_update_notice_function(UpdateStatusFunction fn);

}  // namespace app
