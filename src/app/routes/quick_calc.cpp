// Blueprint `quick_calc` under /preisrechner. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::quick_calc {

web::Blueprint& bp() {
  static web::Blueprint blueprint("quick_calc", "/preisrechner");
  return blueprint;
}

}  // namespace app::routes::quick_calc
