// Blueprint `dev_playground` under /dev. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::dev_playground {

web::Blueprint& bp() {
  static web::Blueprint blueprint("dev_playground", "/dev");
  return blueprint;
}

}  // namespace app::routes::dev_playground
