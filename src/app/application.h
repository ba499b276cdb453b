#pragma once
// The web application of the process: create_app configures it, prepares the
// data folder, fixes the session key, registers every page blueprint and
// every request hook in their fixed order, the template filters, globals and
// context, the JSON API, the notifications page and the error pages.
//
// Application-wide before-request hooks, in this order (the first answer
// ends the chain): host and origin check, instance-lock guard, flash
// counter, own-order guard, document-mode guard, first-run guard.
// After-request hooks, last registered first: flash recording, back target,
// response headers.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/config.h"
#include "web/app.h"

namespace app {

// Largest accepted request body: 2 GiB.
inline constexpr std::uint64_t MAX_CONTENT_LENGTH = 2147483648ULL;
// Largest body that is no file upload, and the text fields of an upload
// together: 4 MiB, far above any form of the pages (a field's own limit is
// much smaller, see form_limits.h).
inline constexpr std::uint64_t MAX_FORM_MEMORY_SIZE = 4ULL << 20;
// Name of the session key file in the data folder.
inline constexpr const char* SESSION_KEY_FILE = ".sitzungsschluessel";

// Builds the application for this process's configuration.
std::unique_ptr<web::Application> create_app();
// Builds it for a given configuration (its base_dir holds the app folder).
std::unique_ptr<web::Application> create_app(const config::Config& config);

// Builds the application and serves it on host:port (0: a free port) until
// the process ends; `on_ready` gets the bound port once connections are
// accepted. For the program's server start and for test launchers.
int serve(const std::string& host, int port, const std::function<void(int port)>& on_ready = {});

}  // namespace app
