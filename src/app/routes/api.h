#pragma once
// The JSON the open pages poll (whether the database answers, the
// notifications and their read mark) and the notifications page.

namespace web {
class Application;
}

namespace app::routes::api {

// Adds the rules to the application itself: their endpoint names carry no
// blueprint's prefix.
void add_rules(web::Application& app);

}  // namespace app::routes::api
