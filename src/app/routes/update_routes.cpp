// Blueprint `update` under /einstellungen/update. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::update_routes {

web::Blueprint& bp() {
  static web::Blueprint blueprint("update", "/einstellungen/update");
  return blueprint;
}

}  // namespace app::routes::update_routes
