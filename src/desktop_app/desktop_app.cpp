#include "desktop_app/desktop_app.h"

#include <arpa/inet.h>
#include <csignal>
#include <pthread.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/data_folder/choice.h"
#include "app/core/version.h"
#include "desktop_app/browser_window.h"
#include "desktop_app/move_window.h"
#include "desktop_app/self_test.h"
#include "desktop_app/server_start.h"
#include "desktop_app/start_failure.h"
#include "desktop_app/window.h"
#include "support/log.h"

namespace desktop_app {
using detail::_port_in_use;

namespace {

// The server once the window has closed (see the end of main()).
RunningServer* g_kept_until_exit = nullptr;
const support::log::Logger root("root");

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::filesystem::path home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return std::filesystem::temp_directory_path();
}
}  // namespace

StartConstants compute_constants(const std::vector<std::string>& args) {
  StartConstants c;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  c.PROJECT_DIR = ec ? std::filesystem::current_path() : exe.parent_path();
  c.SELF_TEST = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--selbsttest") != args.end();
  if (!c.SELF_TEST && args.size() > 1) c.first_page = args[1];
  c.URL = std::string("http://") + HOST + ":" + std::to_string(PORT) + "/";
  const std::string id = lower(app::version::APP_ID);
  c.LOCAL_DIR = home_folder() / ("." + id);
  c.LOG_PATH = c.LOCAL_DIR / (id + ".log");
  return c;
}

void _setup_logging(const StartConstants& c) {
  std::filesystem::create_directories(c.LOCAL_DIR);
  support::log::configure_file(c.LOG_PATH, support::log::Level::Info);
  // A windowed start may come without standard streams: send them to the log.
  const bool out_missing = fcntl(STDOUT_FILENO, F_GETFD) == -1;
  const bool err_missing = fcntl(STDERR_FILENO, F_GETFD) == -1;
  if (out_missing || err_missing) {
    int fd = ::open(c.LOG_PATH.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (out_missing) dup2(fd, STDOUT_FILENO);
      if (err_missing) dup2(fd, STDERR_FILENO);
      if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
    }
  }
}

namespace detail {
bool _port_in_use(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
  }
  ::close(fd);
  return connected;
}
}  // namespace detail

bool _has_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

namespace {

void wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

// Without any display there is no window to show: a full start serves until it
// is asked to stop (SIGINT or SIGTERM), as on a server machine; a second start
// has nothing to do and ends.
void show_pages(const StartConstants& c, bool own_server) {
  if (!_has_display()) {
    if (own_server) {
      root.info("Keine Anzeige gefunden - Server laeuft ohne Fenster bis zum Beenden.");
      wait_for_stop_signal();
    }
    return;
  }
  try {
    _open_webview(c);
  } catch (const std::exception& e) {
    root.error(std::string("Programmfenster konnte nicht geoeffnet werden, nutze Browser-Fenster:\n") + e.what());
    _open_browser_app_window(c);
  }
}

}  // namespace

int main(const std::vector<std::string>& args) {
  // The self-test runs on a temporary data folder of its own, set before
  // anything reads the configuration; a pending data-folder move waits,
  // and every other argument is ignored.
  const StartConstants c = compute_constants(args);
  if (c.SELF_TEST) {
    _prepare_self_test_folder();
    return self_test(c);
  }

  // The stop signals are taken by sigwait only; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // An option the program does not know is no page path: say how to call it.
  if (const auto option = _unknown_option(args)) {
    std::cerr << _usage(*option) << std::flush;
    return USAGE_EXIT;
  }
  try {
    if (app::data_folder::pending() && _run_data_move()) return 0;
  } catch (const std::exception& e) {
    return _start_failed(c, e, false);
  }

  try {
    _setup_logging(c);
  } catch (const std::exception& e) {
    return _start_failed(c, e, false);
  }
  std::unique_ptr<RunningServer> running;
  try {
    if (_port_in_use()) {
      root.info("Server laeuft bereits auf Port " + std::to_string(PORT) + " - oeffne nur ein weiteres Fenster.");
    } else {
      running = _start_server(HOST, PORT);
      root.info("Server gestartet auf " + c.URL);
    }
  } catch (const std::exception& e) {
    return _start_failed(c, e, true);
  }
  auto stop_server = [&] {
    if (running) {
      running->shutdown();
      root.info("Server beendet.");
    }
  };
  try {
    show_pages(c, running != nullptr);
  } catch (...) {
    stop_server();
    throw;
  }
  stop_server();
  // The background workers run until the process ends and hold the
  // application by reference: it must outlive them, so it is not destroyed.
  // Held from a global, it stays reachable to the end (no leak report).
  g_kept_until_exit = running.release();
  return 0;
}

}  // namespace desktop_app
