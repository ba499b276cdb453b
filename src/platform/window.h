#pragma once
// The program's own web-view windows (WebKitGTK) and their window loop.
//
// GTK belongs to the thread that calls init_gui and run_loop (the main thread).
// Everything else here may be called from any thread; operations that need the
// loop wait for it and fail with WindowError when it is not running.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Screen {
  int width = 0;
  int height = 0;
};

// Connects to the display; throws WindowError when there is none. Idempotent.
void init_gui();

// Program name and window-class name of the process's windows.
void set_application_id(const std::string& id);

// The screens of the display, the primary one first; may be empty.
std::vector<Screen> screens();

// "scheme://host[:port]" of an http(s) address in lower case; empty for anything else.
std::string origin_of(const std::string& url);

// A bridge method gets the call's arguments as a JSON array and answers a JSON
// value; an exception's text reaches the calling page as a failed call.
using BridgeMethod = std::function<nlohmann::json(const nlohmann::json& args)>;

struct Bridge {
  // Offered to page scripts as window.norvelka.api.<name>(...), each answering a
  // promise; names beginning with "_" are not offered.
  std::map<std::string, BridgeMethod> methods;
  // Only pages of this origin ("http://127.0.0.1:5000") may call; calls from any
  // other page are refused.
  std::string allowed_origin;
};

// Whether a page at `page_url` may use a bridge that allows `allowed_origin`.
bool bridge_allows(const std::string& allowed_origin, const std::string& page_url);

// The page script that provides window.norvelka.api for the given method names.
std::string bridge_script(const Bridge& bridge);

struct WindowOptions {
  std::string title;
  std::string url;   // start address, or
  std::string html;  // inline page (shown when url is empty)
  int width = 800;
  int height = 600;
  int min_width = 200;
  int min_height = 100;
  bool resizable = true;
  bool text_select = true;
  std::shared_ptr<Bridge> bridge;  // may be empty
};

struct LoopOptions {
  std::filesystem::path icon;     // window icon; ignored when it cannot be read
  std::filesystem::path storage;  // folder for cookies, local storage and cache
  bool private_mode = false;      // true: nothing is kept on disk
};

class Window {
 public:
  // A new window; shown when the loop starts (at once when it already runs).
  static std::shared_ptr<Window> create(WindowOptions options);
  ~Window();

  // Handlers run once on a thread of their own after the window has been shown.
  void on_shown(std::function<void()> handler);

  const std::string& title() const;
  // The address the window shows, or none before it shows one.
  std::optional<std::string> current_url() const;
  // The GtkWindow, or nullptr before the window has been made.
  void* native_handle() const;

  // Runs a script in the page and answers its value as JSON (undefined gives null).
  // Not on the main thread.
  nlohmann::json evaluate_js(const std::string& script);

  // Dialogs on this window; none when cancelled. Not on the main thread.
  std::optional<std::filesystem::path> choose_folder(const std::filesystem::path& start);
  std::optional<std::filesystem::path> save_dialog(const std::string& proposed_name);

  // Writes what the window shows as PNG; false when it fails. Not on the main thread.
  bool snapshot_png(const std::filesystem::path& target);

  // Whether the window is on the screen (made and not yet closed).
  bool is_open() const;

  // Closes the window from any thread; throws WindowError when it is not open
  // (a window still waiting for the loop is then dropped).
  void close();

  struct Impl;

 private:
  friend void run_loop(const LoopOptions& options);
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The open windows of the process (and those waiting for the loop).
std::vector<std::shared_ptr<Window>> windows();

// Closes every open window; the loop then ends.
void close_all_windows();

// Shows the waiting windows and runs the loop on the calling (main) thread until
// the last window has closed. Throws WindowError when it cannot start.
void run_loop(const LoopOptions& options);

// Opens an http, https or mailto address in the user's default browser; other
// schemes are refused (false).
bool open_in_default_browser(const std::string& url);

}  // namespace platform
