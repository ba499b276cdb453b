#pragma once
// The program's main window: one web-view window on the start address with the
// script bridge `WindowApi`, held in the main thread until it closes.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "desktop_app/desktop_app.h"
#include "platform/window.h"

namespace desktop_app {

inline constexpr int PREFERRED_WIDTH = 2000;
inline constexpr int PREFERRED_HEIGHT = 1200;
inline constexpr int MIN_WIDTH = 900;
inline constexpr int MIN_HEIGHT = 600;

namespace detail {
// Initial window size for the reported screens (the first one counts).
std::pair<int, int> _window_size(const std::vector<platform::Screen>& screens);

// URL followed by the first page argument without its leading "/".
std::string _start_address(const StartConstants& c);
}  // namespace detail

// The bridge object of the main window. Page scripts reach set_theme,
// choose_folder and open_file as window.norvelka.api.<name>(...).
class WindowApi {
 public:
  // `own_base`: our own server, "http://127.0.0.1:5000"; `local_dir`: ~/.norvelka.
  WindowApi(std::string own_base, std::filesystem::path local_dir);

  void _attach(std::shared_ptr<platform::Window> window);

  // The server whose files the window may fetch: always our own, also while the
  // window shows a foreign page.
  std::string _server_base() const;

  // "dark" or "light" (exactly); anything else, or no window yet, does nothing.
  void set_theme(const nlohmann::json& theme);

  // The chosen folder's path, or null when cancelled; throws before the window is shown.
  nlohmann::json choose_folder(const nlohmann::json& start);

  nlohmann::json open_file(const nlohmann::json& path, const nlohmann::json& save);

  // The bridge that offers the three methods to pages of our own origin.
  std::shared_ptr<platform::Bridge> bridge();

 private:
  std::string own_base_;
  std::filesystem::path local_dir_;
  std::shared_ptr<platform::Window> _window;  // written once at the "shown" event
  void* _hwnd = nullptr;
};

// Opens the main window and runs the window loop until the last window closed.
// Throws when the window cannot be opened (the caller falls back to the browser window).
void _open_webview(const StartConstants& c);

namespace detail {
// Closes every program window from any thread; what the update install and the
// data-folder change call to end the program from inside.
void _close_program_windows();
}  // namespace detail

}  // namespace desktop_app
