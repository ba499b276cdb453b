// Blueprint `customers` under /kunden. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::customers {

web::Blueprint& bp() {
  static web::Blueprint blueprint("customers", "/kunden");
  return blueprint;
}

}  // namespace app::routes::customers
