#pragma once
// The company and document settings of the settings page (blueprint
// `settings`): the payment methods section of the tab "zahlungen".

namespace app::routes::company_settings {

// Installs the section's template and context part and adds the form post
// to the settings blueprint; before the blueprint is registered.
void add_settings_views();

}  // namespace app::routes::company_settings
