// Static files of the application folder.
#pragma once

#include <filesystem>
#include <string>

#include "web/response.h"

namespace web {

// Sends `filename` from `folder` with its type (".mjs" as text/javascript,
// ".woff2" as font/woff2 ...), answering 304 to a matching conditional
// request; NotFound for names outside the folder or missing files.
Response send_static_file(const std::filesystem::path& folder, const std::string& filename);

}  // namespace web
