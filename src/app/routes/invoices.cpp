// Blueprint `invoices` under /rechnungen. Its pages are added by the module that owns them.
#include "app/routes/blueprints.h"

namespace app::routes::invoices {

web::Blueprint& bp() {
  static web::Blueprint blueprint("invoices", "/rechnungen");
  return blueprint;
}

}  // namespace app::routes::invoices
