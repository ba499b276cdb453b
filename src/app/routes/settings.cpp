// Blueprint `settings` under /einstellungen.
#include "app/routes/settings.h"

#include <mutex>
#include <set>

#include "app/routes/blueprints.h"
#include "app/settings/page_frame.h"
#include "app/settings/wizard_handback.h"

namespace app::routes::settings {

namespace {

std::mutex owners_mutex;

}  // namespace

web::Blueprint& bp() {
  // Built in place: the blueprint's recorded routes refer to the object itself.
  static web::Blueprint blueprint("settings", "/einstellungen");
  static const bool built = [] {
    settings_wizard::install(blueprint);
    blueprint.route("/", "index", settings_page::index, {"GET", "POST"});
    return true;
  }();
  (void)built;
  return blueprint;
}

void add_views(const std::string& owner, const std::function<void(web::Blueprint&)>& add_routes) {
  static std::set<std::string> owners;
  web::Blueprint& blueprint = bp();
  std::lock_guard lock(owners_mutex);
  if (!owners.insert(owner).second) return;
  add_routes(blueprint);
}

}  // namespace app::routes::settings
