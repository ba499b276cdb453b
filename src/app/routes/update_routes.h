#pragma once
// The update section's endpoints and the program's one way of ending itself.

#include <functional>

namespace app::routes::update_routes {

// Closes every program window; set once by the start script after the main
// window exists, before its loop runs. Empty when no window was created.
using ShutdownHook = std::function<void()>;
void set_shutdown_hook(ShutdownHook hook);
ShutdownHook shutdown_hook();

// Ends the program: through the hook when set (the window loop then ends and
// the start script shuts down normally); without a hook, or when it throws,
// releases the instance lock and ends the process at once with exit code 0.
void _shutdown();

// What ends the process on the fallback path (tests replace it; default _exit).
void _set_exit_for_tests(std::function<void(int)> exit_function);

}  // namespace app::routes::update_routes
