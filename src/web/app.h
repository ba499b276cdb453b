// The web application: routes, hooks, error handlers, dispatch.
#pragma once

#include <exception>
#include <vector>

#include "web/context.h"

namespace web {

class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers a function that runs when any application context ends
  // (requests and workers alike), also after an error.
  void teardown_appcontext(TeardownFunction fn) { teardown_functions_.push_back(std::move(fn)); }

  // Runs the teardown functions in reverse order of registration. An
  // exception in one is swallowed and does not stop the others: closing
  // a context cannot fail.
  void do_teardown_appcontext(std::exception_ptr error) noexcept;

 private:
  std::vector<TeardownFunction> teardown_functions_;
};

}  // namespace web
