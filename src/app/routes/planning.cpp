// Blueprint `planning` under /planung. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::planning {

web::Blueprint& bp() {
  static web::Blueprint blueprint("planning", "/planung");
  return blueprint;
}

}  // namespace app::routes::planning
