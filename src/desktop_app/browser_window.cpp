#include "desktop_app/browser_window.h"

#include <future>

#include "platform/spawn.h"
#include "platform/window.h"

namespace desktop_app {
using detail::_find_browser;

namespace fs = std::filesystem;

namespace detail {
std::optional<fs::path> _find_browser(const std::optional<std::string>& path_list) {
  for (const auto& name : BROWSER_CANDIDATES)
    if (auto found = platform::find_in_path(name, path_list)) return found;
  return std::nullopt;
}
}  // namespace detail

namespace {
// Command line of the app window.
std::vector<std::string> _browser_command(const fs::path& browser, const std::string& url, const fs::path& profile) {
  return {browser.string(),
          "--app=" + url,
          "--user-data-dir=" + profile.string(),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-session-crashed-bubble"};
}
}  // namespace

void _open_browser_app_window(const StartConstants& c) {
  auto browser = _find_browser();
  if (!browser) {
    platform::open_in_default_browser(c.URL);
    // The server and the workers go on; the process ends from outside.
    std::promise<void> never;
    never.get_future().wait();
    return;
  }
  platform::SpawnOptions options;
  options.quiet = true;
  pid_t pid = platform::spawn(_browser_command(*browser, c.URL, c.LOCAL_DIR / "BrowserAppProfile"), options);
  platform::wait_child(pid);  // its exit code does not matter
}

}  // namespace desktop_app
