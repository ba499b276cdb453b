// Blueprint `settings` under /einstellungen. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::settings {

web::Blueprint& bp() {
  static web::Blueprint blueprint("settings", "/einstellungen");
  return blueprint;
}

}  // namespace app::routes::settings
