// The main window on a real (virtual) display: page, script bridge, origin check, screenshot.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "desktop_app/window.h"
#include "platform/spawn.h"
#include "platform/window.h"
#include "common/loopback_server.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An Xvfb of our own on the first free display number from :90 on.
class VirtualDisplay {
 public:
  // Tries the numbers 90 to 99 and returns true once a server is up and the environment points to
  // it. False means that Xvfb is not installed, could not be spawned, or that no number worked.
  bool start() {
    auto xvfb = platform::find_in_path("Xvfb");
    if (!xvfb) return false;
    for (int n = 90; n < 100; ++n) {
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      // Either file marks the number as taken, even if it was left behind by a server that has
      // ended.
      if (fs::exists(lock) || fs::exists(socket)) continue;
      platform::SpawnOptions o;
      o.quiet = true;
      try {
        pid_ = platform::spawn(
            {xvfb->string(), ":" + std::to_string(n), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, o);
      } catch (const std::exception&) {
        // A failed spawn does not depend on the display number, so the other numbers are not
        // tried.
        return false;
      }
      // The socket appears when the server is ready for clients. 100 rounds of 50 ms give it about
      // five seconds, after which the process is stopped and the next number gets its turn.
      for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
      if (!fs::exists(socket)) {
        stop();
        continue;
      }
      // These variables must be set before init_gui, since GTK reads them when it opens the
      // display. Removing the Wayland one and forcing x11 keeps the window off the developer's own
      // desktop.
      setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
      setenv("GDK_BACKEND", "x11", 1);
      unsetenv("WAYLAND_DISPLAY");
      setenv("NO_AT_BRIDGE", "1", 1);
      return true;
    }
    return false;
  }
  void stop() {
    // The check matters because kill with -1 would signal every process the user may reach.
    // Resetting the id afterwards makes a second stop harmless.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      platform::wait_child(pid_);
      pid_ = -1;
    }
  }
  ~VirtualDisplay() { stop(); }

 private:
  pid_t pid_ = -1;
};

// GTK keeps its display connection for the life of the process: one display
// serves every test and ends with the process.
std::optional<std::string> display_missing() {
  // The display is kept by pointer and not deleted, so it outlives the tests; the exit handler
  // ends the server. The reason for a failure is kept too, and later tests skip with the same text
  // without a new attempt.
  static VirtualDisplay* display = nullptr;
  static std::optional<std::string> missing;
  if (!display) {
    display = new VirtualDisplay;
    if (!display->start()) {
      missing = "Kein Display: Xvfb konnte nicht gestartet werden";
    } else {
      // atexit takes a plain function, which works here because the lambda uses a static variable
      // and captures nothing.
      std::atexit([] { display->stop(); });
      try {
        platform::init_gui();
      } catch (const platform::WindowError& e) {
        missing = std::string("Kein Display: ") + e.what();
      }
    }
  }
  return missing;
}

// Polls a page expression until it is no longer null (or the time is up).
json wait_for(platform::Window& w, const std::string& expression, std::chrono::seconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    json v = w.evaluate_js(expression);
    // At least one evaluation takes place. When the time is up the null itself is returned, so the
    // caller's comparison fails instead of the helper throwing.
    if (!v.is_null() || std::chrono::steady_clock::now() > until) return v;
    std::this_thread::sleep_for(50ms);
  }
}

void wait_loaded(platform::Window& w, const std::string& url) {
  // Gives up silently after 20 seconds; the caller's checks on the address or the page then show
  // what went wrong.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    // The address changes when a load starts: ask the document itself.
    if (w.evaluate_js("[location.href, document.readyState]") == json::array({url, "complete"})) return;
    std::this_thread::sleep_for(50ms);
  }
}

// Calls a bridge method from the page and waits for the promise's outcome.
json call_from_page(platform::Window& w, const std::string& call) {
  // The slot is cleared first so that an older outcome cannot be taken for the new one. The result
  // is wrapped as ok or err, which keeps it distinct from null even when the method returns
  // nothing: undefined arrives as {"ok": null}. The closing 1 gives the evaluation a plain value
  // instead of a promise.
  w.evaluate_js("window.__r = null; " + call +
                ".then(v => { window.__r = {ok: v === undefined ? null : v}; },"
                " e => { window.__r = {err: String(e && e.message || e)}; }); 1");
  return wait_for(w, "window.__r");
}

// Carries what the page script saw out of the window callback. It is filled while the loop runs
// and checked after the loop has ended.
struct Results {
  std::string error;
  std::vector<platform::Screen> screens;
  std::optional<std::string> url;
  json has_api, hidden, echo, failed, unknown;
  bool snapshot = false;
  json foreign_api, foreign_call;
  std::optional<std::string> foreign_url;
};

}  // namespace

TEST(MainWindowOnDisplay, ShowsThePageAndAnswersOnlyOurOwnOrigin) {
  if (auto missing = display_missing()) GTEST_SKIP() << *missing;

  // Two servers on separate ports are two origins for the browser, although both run on this
  // machine.
  test_support::LoopbackServer own, foreign;
  own.server.Get("/", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(
        "<!doctype html><meta charset=utf-8><body style='margin:0;background:#1a6b4f'>"
        "<h1 style='color:#fff;font-size:80px;background:#c33'>Norvelka</h1></body>",
        "text/html; charset=utf-8");
  });
  foreign.server.Get("/", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<!doctype html><body>fremde Seite</body>", "text/html");
  });
  own.start();
  foreign.start();

  std::string tmp_pattern = (fs::temp_directory_path() / "norvelka-window-XXXXXX").string();
  fs::path tmp = ::mkdtemp(tmp_pattern.data());
  // Does its work in a destructor because any ASSERT below may return from the test early.
  struct RemoveTmp {
    fs::path p;
    ~RemoveTmp() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_tmp{tmp};

  std::atomic<int> echo_calls{0};
  auto bridge = std::make_shared<platform::Bridge>();
  // The origin has no slash at the end, unlike the page address below, which adds one.
  bridge->allowed_origin = own.base();
  bridge->methods["echo"] = [&](const json& args) {
    ++echo_calls;
    return args;
  };
  // The exception text has to come back to the page as the rejection of the promise.
  bridge->methods["fail"] = [](const json&) -> json { throw std::runtime_error("Absichtlicher Fehler"); };
  // A leading underscore keeps a method from the page: it is missing in the api object, and a
  // message naming it directly is answered as unknown.
  bridge->methods["_hidden"] = [](const json&) { return json(1); };

  platform::WindowOptions options;
  options.title = "Norvelka Test";
  options.url = own.base() + "/";
  options.width = 1000;
  options.height = 700;
  options.min_width = 900;
  options.min_height = 600;
  options.bridge = bridge;
  auto window = platform::Window::create(options);

  Results r;
  r.screens = platform::screens();
  std::atomic<bool> done{false};
  // The callback only gathers values, and an exception becomes text in r.error. Checks follow
  // after the loop, so a failed one cannot leave the window open and the loop running.
  window->on_shown([&] {
    try {
      platform::Window& w = *window;
      wait_loaded(w, own.base() + "/");
      r.url = w.current_url();
      r.has_api = w.evaluate_js("typeof window.norvelka.api.echo");
      r.hidden = w.evaluate_js("typeof window.norvelka.api._hidden");
      // The arguments mix a non-ASCII string, a number, an object and a null to show that JSON
      // values survive the trip in both directions.
      r.echo = call_from_page(w, "window.norvelka.api.echo('ä', 2, {x: true}, null)");
      r.failed = call_from_page(w, "window.norvelka.api.fail()");
      // Posts to the message handler itself, past the api object, so the refusal must come from
      // the native side.
      r.unknown = call_from_page(
          w, "window.webkit.messageHandlers.norvelka.postMessage(JSON.stringify({method: '_hidden', args: []}))");
      std::this_thread::sleep_for(300ms);  // let the first frame settle
      r.snapshot = w.snapshot_png(tmp / "fenster.png");

      // A foreign page in the same window gets no bridge.
      w.evaluate_js("location.href = " + json(foreign.base() + "/").dump() + "; 1");
      wait_loaded(w, foreign.base() + "/");
      r.foreign_url = w.current_url();
      r.foreign_api = w.evaluate_js("typeof window.norvelka");
      // The handler can still be reached from the foreign page, and the origin check has to turn
      // the call away before echo runs.
      r.foreign_call = call_from_page(
          w, "window.webkit.messageHandlers.norvelka.postMessage(JSON.stringify({method: 'echo', args: [1]}))");
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    // Set before the window closes, so the watchdog sees a finished test and leaves the windows
    // alone.
    done = true;
    window->close();
  });
  // Ends a hanging test: after 900 rounds of 100 ms, about 90 seconds, it closes the windows so
  // that run_loop can return.
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) platform::close_all_windows();
  });

  platform::LoopOptions loop;
  // WebKit's helper processes write their cache after the loop has ended: a fixed
  // folder, emptied at each run, keeps them from leaving a new folder behind every time.
  const fs::path storage = fs::temp_directory_path() / "norvelka-window-test-storage";
  std::error_code ignore;
  fs::remove_all(storage, ignore);
  loop.storage = storage;
  platform::run_loop(loop);
  // Covers a loop that ended without the callback finishing; otherwise the join below would wait
  // for the full time.
  done = true;
  watchdog.join();

  // Comes first because an exception in the callback leaves the later fields empty, and its text
  // explains more than their mismatches.
  ASSERT_EQ(r.error, "");
  ASSERT_FALSE(r.screens.empty());
  // The size is the one handed to Xvfb at its start.
  EXPECT_EQ(r.screens[0].width, 1920);
  EXPECT_EQ(r.screens[0].height, 1080);
  EXPECT_EQ(r.url, own.base() + "/");
  EXPECT_EQ(r.has_api, "function");
  EXPECT_EQ(r.hidden, "undefined");
  EXPECT_EQ(r.echo, (json{{"ok", json::array({"ä", 2, {{"x", true}}, nullptr})}}));
  EXPECT_EQ(r.failed, (json{{"err", "Absichtlicher Fehler"}}));
  EXPECT_EQ(r.unknown, (json{{"err", "Unbekannte Methode: _hidden"}}));
  EXPECT_EQ(r.foreign_url, foreign.base() + "/");
  EXPECT_EQ(r.foreign_api, "undefined");
  EXPECT_EQ(r.foreign_call, (json{{"err", "Zugriff verweigert."}}));
  // Echo was requested twice, once from each origin, and only the call from our own page may have
  // run.
  EXPECT_EQ(echo_calls.load(), 1);
  EXPECT_TRUE(platform::windows().empty());
  EXPECT_TRUE(fs::exists(storage)) << "the storage folder is used";
  EXPECT_THROW(window->close(), platform::WindowError);

  // The screenshot shows the rendered page: several colours, among them the page background.
  ASSERT_TRUE(r.snapshot);
  cairo_surface_t* image = cairo_image_surface_create_from_png((tmp / "fenster.png").c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  // A row can take more bytes than its pixels need, so rows are addressed by the stride and not by
  // width times four.
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  // Collects the colours of every fourth pixel in both directions, one in sixteen, with the unused
  // top byte masked away so that the values compare as plain RGB.
  std::set<uint32_t> colours;
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 4)
      colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF);
  cairo_surface_destroy(image);
  EXPECT_GT(width, 500);
  EXPECT_GT(colours.size(), 2u);
  EXPECT_TRUE(colours.count(0x1a6b4f)) << "page background missing";
  // The short form #c33 in the page doubles each digit to cc3333.
  EXPECT_TRUE(colours.count(0xcc3333)) << "heading background missing";
  // Setting this variable to a file path keeps a copy of the picture, since the temporary folder
  // disappears with the test.
  if (const char* keep = std::getenv("NORVELKA_KEEP_SCREENSHOT"))
    fs::copy_file(tmp / "fenster.png", keep, fs::copy_options::overwrite_existing);
}

TEST(MainWindowOnDisplay, OpenWebviewShowsTheStartPageWithTheBridge) {
  if (auto missing = display_missing()) GTEST_SKIP() << *missing;
  test_support::LoopbackServer server;
  server.server.Get("/kunden", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("<!doctype html><title>Kunden</title><p>Kundenliste</p>", "text/html; charset=utf-8");
  });
  server.server.Get("/fehlt", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  server.start();

  std::string pattern = (fs::temp_directory_path() / "norvelka-webview-XXXXXX").string();
  fs::path tmp = ::mkdtemp(pattern.data());
  desktop_app::StartConstants c;
  c.URL = server.base() + "/";
  // The address ends in a slash and the start page begins with two, yet the page must load as
  // /kunden: the surplus slashes have to go.
  c.first_page = "//kunden";
  c.LOCAL_DIR = tmp / ".norvelka";
  c.PROJECT_DIR = tmp;

  std::string error;
  json location, size, bad_path, missing_file, theme;
  std::string title;
  std::atomic<bool> done{false};
  // _open_webview blocks this thread until the window closes, so the page is driven from a second
  // one, which also has to close the window at the end.
  std::thread driver([&] {
    try {
      auto until = std::chrono::steady_clock::now() + 30s;
      auto list = platform::windows();
      // The window is created by the other thread, so the list may still be empty or hold a window
      // that is not open yet.
      while ((list.empty() || !list.front()->is_open()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        list = platform::windows();
      }
      if (list.empty() || !list.front()->is_open()) throw std::runtime_error("kein Fenster");
      platform::Window& w = *list.front();
      wait_loaded(w, server.base() + "/kunden");
      title = w.title();
      location = w.evaluate_js("location.href");
      size = w.evaluate_js("[window.innerWidth, window.innerHeight]");
      // The second argument is left out here and given below; both forms must work from the page.
      bad_path = call_from_page(w, "window.norvelka.api.open_file('//fremd/x.pdf')");
      missing_file = call_from_page(w, "window.norvelka.api.open_file('/fehlt', false)");
      theme = call_from_page(w, "window.norvelka.api.set_theme('dark')");
    } catch (const std::exception& e) {
      error = e.what();
    }
    done = true;
    // Closing the window is what lets _open_webview return in the main thread.
    desktop_app::detail::_close_program_windows();
  });
  std::thread watchdog([&] {
    for (int i = 0; i < 900 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) platform::close_all_windows();
  });
  desktop_app::_open_webview(c);  // returns once the window has closed
  done = true;
  // Both threads write to or read local variables, so they must have ended before the results are
  // compared.
  driver.join();
  watchdog.join();
  std::error_code ec;
  // The folder is removed ahead of the ASSERT, which could return before a later cleanup.
  fs::remove_all(tmp, ec);

  ASSERT_EQ(error, "");
  EXPECT_EQ(title, "Norvelka");
  EXPECT_EQ(location, server.base() + "/kunden");
  // 1920 x 1080 screen: 1766 x 972 (the window manager-less display gives the whole size to the page).
  EXPECT_EQ(size, json::array({1766, 972}));
  // The outer ok says that the promise was fulfilled, the inner one is open_file's own answer. A
  // refused path is an ordinary result for the page and not a rejection.
  EXPECT_EQ(bad_path, (json{{"ok", {{"ok", false}, {"error", "Ungültiger Pfad."}}}}));
  EXPECT_EQ(missing_file, (json{{"ok", {{"ok", false}, {"error", "Datei nicht gefunden."}}}}));
  EXPECT_EQ(theme, (json{{"ok", nullptr}}));
  EXPECT_TRUE(platform::windows().empty());
}
