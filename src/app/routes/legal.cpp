// Blueprint `legal` under /rechtliches. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::legal {

web::Blueprint& bp() {
  static web::Blueprint blueprint("legal", "/rechtliches");
  return blueprint;
}

}  // namespace app::routes::legal
