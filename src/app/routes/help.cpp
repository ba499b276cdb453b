// Blueprint `help` under /hilfe. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::help {

web::Blueprint& bp() {
  static web::Blueprint blueprint("help", "/hilfe");
  return blueprint;
}

}  // namespace app::routes::help
