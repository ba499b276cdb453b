// Blueprint `payments` under /auftraege. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::payments {

web::Blueprint& bp() {
  static web::Blueprint blueprint("payments", "/auftraege");
  return blueprint;
}

}  // namespace app::routes::payments
