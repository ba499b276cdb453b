// Blueprint `articles` under /artikel. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::articles {

web::Blueprint& bp() {
  static web::Blueprint blueprint("articles", "/artikel");
  return blueprint;
}

}  // namespace app::routes::articles
