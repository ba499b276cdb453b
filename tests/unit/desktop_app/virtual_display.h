#pragma once
// A virtual X display (Xvfb) for the tests that show windows; started once per
// test program and stopped at its end. DISPLAY points at it afterwards.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/spawn.h"

// Nothing when the display runs, else why it could not be started.
inline std::optional<std::string> start_virtual_display() {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  static std::optional<std::string> missing;
  static bool started = false;
  if (started) return missing;
  started = true;
  auto xvfb = platform::find_in_path("Xvfb");
  if (!xvfb) return missing = "Xvfb fehlt";
  for (int n = 110; n < 130; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists(socket)) continue;
    platform::SpawnOptions o;
    o.quiet = true;
    static pid_t pid = -1;
    pid = platform::spawn({xvfb->string(), ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                          o);
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(socket)) {
      ::kill(pid, SIGTERM);
      platform::wait_child(pid);
      continue;
    }
    std::atexit([] {
      ::kill(pid, SIGTERM);
      platform::wait_child(pid);
    });
    setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    return missing;
  }
  return missing = "kein freies Display für Xvfb";
}
