#pragma once
// The program's one way of ending itself from inside (after an update is
// started, after the data folder was changed): through the desktop window
// when there is one, else by ending the process.

#include <functional>

namespace app::updater {

// Closes every program window; set once by the start script after the main
// window exists, before its loop runs. Empty when no window was created.
using ShutdownHook = std::function<void()>;
void set_shutdown_hook(ShutdownHook hook);
ShutdownHook shutdown_hook();

// Ends the program: through the hook when set (the window loop then ends and
// the start script shuts down normally); without a hook, or when it throws,
// releases the instance lock and ends the process at once with exit code 0.
void shutdown_program();

namespace detail {
// What ends the process on the fallback path (tests replace it; default _exit).
void _set_exit_for_tests(std::function<void(int)> exit_function);
}  // namespace detail

}  // namespace app::updater
