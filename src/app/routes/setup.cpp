// Blueprint `setup` under /einrichtung and the first-run guard.
#include "app/routes/blueprints.h"

namespace app::routes::setup {

web::Blueprint& bp() {
  static web::Blueprint blueprint("setup", "/einrichtung");
  return blueprint;
}

void register_guard(web::Application&) {
  // The first-run guard needs the setup wizard's readiness check; it is
  // installed here once the wizard exists.
}

}  // namespace app::routes::setup
