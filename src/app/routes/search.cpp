// Blueprint `search` under /suche. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::search {

web::Blueprint& bp() {
  static web::Blueprint blueprint("search", "/suche");
  return blueprint;
}

}  // namespace app::routes::search
