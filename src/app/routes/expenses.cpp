// Blueprint `expenses` under /ausgaben. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::expenses {

web::Blueprint& bp() {
  static web::Blueprint blueprint("expenses", "/ausgaben");
  return blueprint;
}

}  // namespace app::routes::expenses
