// Blueprint `settings` under /einstellungen.
#include "app/routes/settings.h"

#include "app/routes/blueprints.h"
#include "app/settings/page_frame.h"
#include "app/settings/wizard_handback.h"

namespace app::routes::settings {

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("settings", "/einstellungen");
  static const bool built = [] {
    settings_wizard::install(blueprint);
    blueprint.route("/", "index", settings_page::index, {"GET", "POST"});
    settings_page::attach_views(blueprint);
    return true;
  }();
  (void)built;
  return blueprint;
}

void add_views(const std::string& owner, const std::function<void(web::Blueprint&)>& add_routes) {
  bp();
  settings_page::add_views(owner, add_routes);
}

}  // namespace app::routes::settings
