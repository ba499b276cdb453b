#pragma once
// The settings blueprint `settings` under /einstellungen: the settings page,
// the form posts of its six tabs and the hooks that hand forms posted from
// the setup wizard back to the wizard.
//
// The page itself (GET and POST /) is registered here. The form views belong
// to the modules that own them (costing and printer settings, company and
// document settings, system settings); each adds its rows of the route table
// through add_views before create_app registers the blueprint.

#include <functional>
#include <string>

#include "app/settings/drafts.h"
#include "web/blueprint.h"

namespace app::routes::settings {

// The blueprint, made once per process: hooks, flash-signal receiver (on
// every application it is registered on) and the page's own route.
web::Blueprint& bp();

// Adds the routes of one owner to the blueprint (app::settings::page::add_views
// once the blueprint is made). A second call for the same owner is ignored,
// so a module may call it from code that runs more than once (every
// create_app). Applications registered before the call do not get the
// routes.
void add_views(const std::string& owner, const std::function<void(web::Blueprint&)>& add_routes);

// Keeps the typed values a refused settings form handed back in the asker's
// session until the settings page is shown next.
void keep_drafts(const app::settings::Drafts& drafts);
// Takes every kept draft out of the asker's session, for the showing of the
// settings page (or of a setup step that shows its forms).
app::settings::Drafts take_drafts();

}  // namespace app::routes::settings
