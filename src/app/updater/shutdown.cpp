/*
 * Holds a hook that closes the windows and a function that ends the process, both behind one
 * mutex. Each is copied out under the lock and called after its release, so the hook may itself
 * call set_shutdown_hook without a deadlock.
 */
#include "app/updater/shutdown.h"

#include <unistd.h>

#include <mutex>

#include "app/instance_lock.h"
#include "support/log.h"

namespace app::updater {

namespace {

// The name the log has always shown for the shutdown.
const support::log::Logger logger("app.routes.update_routes");

std::mutex hook_mutex;
ShutdownHook SHUTDOWN_HOOK;
// _exit skips static destructors and atexit handlers.
std::function<void(int)> exit_function = [](int code) { ::_exit(code); };

}  // namespace

void set_shutdown_hook(ShutdownHook hook) {
  std::lock_guard lock(hook_mutex);
  SHUTDOWN_HOOK = std::move(hook);
}

ShutdownHook shutdown_hook() {
  std::lock_guard lock(hook_mutex);
  return SHUTDOWN_HOOK;
}

namespace detail {
void _set_exit_for_tests(std::function<void(int)> exit) {
  std::lock_guard lock(hook_mutex);
  exit_function = std::move(exit);
}
}  // namespace detail

void shutdown_program() {
  if (const ShutdownHook hook = shutdown_hook()) {
    try {
      hook();
      return;
    } catch (...) {
      logger.exception("Programmfenster liess sich nicht schliessen");
    }
  }
  // A failed release is swallowed, because the process must still end.
  try {
    instance_lock::release();
  } catch (...) {
  }
  std::function<void(int)> exit;
  {
    std::lock_guard lock(hook_mutex);
    exit = exit_function;
  }
  exit(0);
}

}  // namespace app::updater
