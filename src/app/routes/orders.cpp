// Blueprint `orders` under /auftraege. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::orders {

web::Blueprint& bp() {
  static web::Blueprint blueprint("orders", "/auftraege");
  return blueprint;
}

}  // namespace app::routes::orders
