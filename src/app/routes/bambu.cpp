// Blueprint `bambu` under /drucker. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::bambu {

web::Blueprint& bp() {
  static web::Blueprint blueprint("bambu", "/drucker");
  return blueprint;
}

}  // namespace app::routes::bambu
