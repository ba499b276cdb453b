#pragma once
// The company and document settings of the settings page (blueprint
// `settings`): the payment methods section of the tab "zahlungen".

#include "jinja/value.h"

namespace sql {
class Connection;
}

namespace app::routes::company_settings {

// What the payment methods section shows (`pm`): method rows, payment
// details, the default choice; a draft left by a refused post is shown once
// (and taken out of the session).
jinja::Value _payment_methods_view(sql::Connection& db);

// Installs the section's template and context part and adds the form post
// to the settings blueprint; before the blueprint is registered.
void add_settings_views();

}  // namespace app::routes::company_settings
