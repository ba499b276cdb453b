#pragma once
// The page blueprints, one module each, in the order the application
// registers them. Each module defines its blueprint (name and URL prefix)
// in one place, its `bp()`.

#include "web/request.h"
#include "web/response.h"
#include "web/blueprint.h"

namespace web {
class Application;
}

namespace app::routes {

namespace dashboard {
web::Blueprint& bp();
}
namespace customers {
web::Blueprint& bp();
}
namespace orders {
web::Blueprint& bp();
}
namespace invoices {
web::Blueprint& bp();
}
namespace settings {
web::Blueprint& bp();
}
namespace help {
web::Blueprint& bp();
}
namespace expenses {
web::Blueprint& bp();
}
namespace euer {
web::Blueprint& bp();
}
namespace payments {
web::Blueprint& bp();
}
namespace payment_overview {
web::Blueprint& bp();
}
namespace payment_links {
web::Blueprint& bp();
}
namespace materials {
web::Blueprint& bp();
}
namespace articles {
web::Blueprint& bp();
}
namespace bambu {
web::Blueprint& bp();
}
namespace search {
web::Blueprint& bp();
}
namespace planning {
web::Blueprint& bp();
}
namespace quick_calc {
web::Blueprint& bp();
}
namespace dev_playground {
web::Blueprint& bp();
}
namespace setup {
web::Blueprint& bp();
// Installs the first-run guard as an application-wide before-request hook.
void register_guard(web::Application& app);
}  // namespace setup
namespace legal {
web::Blueprint& bp();
}
namespace update_routes {
web::Blueprint& bp();
}

}  // namespace app::routes
