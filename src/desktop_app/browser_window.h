#pragma once
// The fallback when the program's own window cannot be opened: an installed
// Chrome, Chromium or Edge as an app window, else the default browser.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/desktop_app.h"

namespace desktop_app {

// Searched in PATH in this order.
inline const std::vector<std::string> BROWSER_CANDIDATES = {
    "google-chrome-stable", "google-chrome", "chromium", "chromium-browser", "microsoft-edge-stable", "microsoft-edge",
};

namespace detail {
// The first candidate found in `path_list` (PATH when not given), or none.
std::optional<std::filesystem::path> _find_browser(const std::optional<std::string>& path_list = std::nullopt);
}  // namespace detail

// Shows URL in the app window and returns when that browser has ended; without a
// browser, opens URL in the default browser and never returns.
void _open_browser_app_window(const StartConstants& c);

}  // namespace desktop_app
