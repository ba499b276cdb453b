// Blueprint `payment_overview` under /zahlungen. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::payment_overview {

web::Blueprint& bp() {
  static web::Blueprint blueprint("payment_overview", "/zahlungen");
  return blueprint;
}

}  // namespace app::routes::payment_overview
