#include "web/app.h"

namespace web {

void Application::do_teardown_appcontext(std::exception_ptr error) noexcept {
  for (auto it = teardown_functions_.rbegin(); it != teardown_functions_.rend(); ++it) {
    try {
      (*it)(error);
    } catch (...) {
    }
  }
}

}  // namespace web
