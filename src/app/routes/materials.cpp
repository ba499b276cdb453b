// Blueprint `materials` under /filamente. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::materials {

web::Blueprint& bp() {
  static web::Blueprint blueprint("materials", "/filamente");
  return blueprint;
}

}  // namespace app::routes::materials
