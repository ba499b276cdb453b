// Blueprint `payment_links` under /zahlungslinks. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::payment_links {

web::Blueprint& bp() {
  static web::Blueprint blueprint("payment_links", "/zahlungslinks");
  return blueprint;
}

}  // namespace app::routes::payment_links
