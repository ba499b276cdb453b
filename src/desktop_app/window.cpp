/*
 * Opens the web-view window on the program's own server and connects page scripts to native
 * functions. _open_webview() creates the WindowApi, hands its bridge to the window and then blocks
 * in the window loop. The API gets its window only at the "shown" event; until then set_theme does
 * nothing and the folder and save dialogs throw. Script arguments arrive as a JSON list and are
 * checked by type, since a page can send anything.
 */
#include "desktop_app/window.h"

#include "app/core/config.h"
#include "app/core/version.h"
#include "app/updater/shutdown.h"
#include "desktop_app/open_file.h"
#include "platform/theme.h"
#include "support/log.h"

namespace desktop_app {
using detail::_close_program_windows;
using detail::_start_address;
using detail::_window_size;

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const support::log::Logger root("root");

// Null and empty or zero values are false, everything else is true. A non-empty string is true
// whatever it says, so "false" and "0" count as true.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

json arg(const json& args, size_t i) {
  // A script may pass fewer arguments than the method takes; the missing ones become null, so
  // open_file(path) runs with save as false.
  return i < args.size() ? args[i] : json();
}

}  // namespace

namespace detail {
std::pair<int, int> _window_size(const std::vector<platform::Screen>& screens) {
  int width = PREFERRED_WIDTH, height = PREFERRED_HEIGHT;
  if (!screens.empty()) {
    // Leaves some of the screen free, with fractions cut off: 1920 x 1080 gives 1766 x 972, while
    // 2560 x 1440 keeps the preferred 2000 x 1200. Without a reported screen the preferred size is
    // used.
    width = std::min(width, static_cast<int>(screens.front().width * 0.92));
    height = std::min(height, static_cast<int>(screens.front().height * 0.9));
  }
  return {width, height};
}

std::string _start_address(const StartConstants& c) {
  std::string page = c.first_page;
  // All leading slashes are dropped, and a page of slashes only becomes empty. Nothing is inserted
  // when joining, so the separating slash has to come from URL.
  size_t skip = page.find_first_not_of('/');
  page = skip == std::string::npos ? "" : page.substr(skip);
  return c.URL + page;
}
}  // namespace detail

namespace {
// Whether the desktop asks for dark applications.
bool _system_prefers_dark() {
  return platform::theme::system_prefers_dark();
}
}  // namespace

// Trailing slashes are removed because the base also serves as the bridge's allowed origin, and an
// origin is written without one.
WindowApi::WindowApi(std::string own_base, fs::path local_dir)
    : own_base_(std::move(own_base)), local_dir_(std::move(local_dir)) {
  while (!own_base_.empty() && own_base_.back() == '/') own_base_.pop_back();
}

void WindowApi::_attach(std::shared_ptr<platform::Window> window) {
  _window = std::move(window);
  // Without a native handle the window still works; set_theme then returns early.
  _hwnd = _window ? _window->native_handle() : nullptr;
  if (!_hwnd) root.warning("Fenster-Handle nicht verfuegbar, Titelleiste bleibt unveraendert.");
}

std::string WindowApi::_server_base() const {
  return own_base_;
}

void WindowApi::set_theme(const json& theme) {
  if (!_hwnd || !theme.is_string()) return;
  if (auto dark = platform::theme::parse(theme.get<std::string>())) platform::theme::apply(*dark);
}

json WindowApi::choose_folder(const json& start) {
  if (!_window) throw std::runtime_error("Das Programmfenster ist noch nicht bereit.");
  fs::path folder = start.is_string() ? fs::path(start.get<std::string>()) : fs::path();
  auto chosen = _window->choose_folder(folder);
  // A cancelled dialog and an empty path both reach the script as null.
  if (!chosen || chosen->empty()) return nullptr;
  return chosen->string();
}

json WindowApi::open_file(const json& path, const json& save) {
  OpenFileContext context;
  context.server_base = _server_base();
  context.opened_dir = local_dir_ / "geoeffnet";
  // The callback holds its own reference to the window, so the window stays alive while the
  // context exists. A missing window throws only when a save dialog is actually asked for.
  auto window = _window;
  context.save_dialog = [window](const std::string& proposed) -> std::optional<fs::path> {
    if (!window) throw std::runtime_error("Das Programmfenster ist noch nicht bereit.");
    return window->save_dialog(proposed);
  };
  context.open_with_desktop = open_with_desktop;
  return desktop_app::open_file(context, path, truthy(save));
}

// The methods capture this without owning it, so the WindowApi must outlive the bridge it returns.
std::shared_ptr<platform::Bridge> WindowApi::bridge() {
  auto b = std::make_shared<platform::Bridge>();
  b->allowed_origin = own_base_;
  b->methods["set_theme"] = [this](const json& args) {
    set_theme(arg(args, 0));
    return json();
  };
  b->methods["choose_folder"] = [this](const json& args) { return choose_folder(arg(args, 0)); };
  b->methods["open_file"] = [this](const json& args) { return open_file(arg(args, 0), arg(args, 1)); };
  return b;
}

namespace detail {
void _close_program_windows() {
  platform::close_all_windows();
}
}  // namespace detail

void _open_webview(const StartConstants& c) {
  platform::init_gui();
  platform::set_application_id(app::version::APP_ID);
  const auto [width, height] = _window_size(platform::screens());

  // Lives as long as the process: bridge calls may still run when the loop ends.
  static std::shared_ptr<WindowApi> api;
  std::string base = c.URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  api = std::make_shared<WindowApi>(base, c.LOCAL_DIR);

  platform::WindowOptions options;
  options.title = app::version::APP_NAME;
  options.url = _start_address(c);
  options.width = width;
  options.height = height;
  options.min_width = MIN_WIDTH;
  options.min_height = MIN_HEIGHT;
  options.text_select = true;
  options.bridge = api->bridge();
  auto window = platform::Window::create(options);
  std::weak_ptr<platform::Window> weak = window;
  // _attach comes first because set_theme needs the handle it stores. The handler holds the window
  // weakly, so that it does not keep alive the window it is registered on.
  window->on_shown([weak, a = api] {
    a->_attach(weak.lock());
    a->set_theme(_system_prefers_dark() ? "dark" : "light");
  });

  // The update install and the data-folder change end the program through this.
  app::updater::set_shutdown_hook(_close_program_windows);

  platform::LoopOptions loop;
  loop.icon = app::config::files_dir(c.PROJECT_DIR) / "static" / "icons" / "app.ico";
  loop.storage = c.LOCAL_DIR / "webview";
  loop.private_mode = false;
  // Blocks until the windows are closed, so the shown handler and the shutdown hook have to be set
  // before it.
  platform::run_loop(loop);
}

}  // namespace desktop_app
