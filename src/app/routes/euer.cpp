// Blueprint `euer` under /euer. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::euer {

web::Blueprint& bp() {
  static web::Blueprint blueprint("euer", "/euer");
  return blueprint;
}

}  // namespace app::routes::euer
