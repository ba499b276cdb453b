#pragma once
// The costing tab of the settings page (tab "kalkulation"): the profit rule,
// the four cost rates of a print and the printers section with the printer
// maker's cloud account, LAN printers, network printers, the cloud printer
// lookup and the switch between cloud and LAN. The views are routes of the
// settings blueprint; what they change is done by app::costing and
// app::printers::costing_tab.

namespace app::routes::costing_settings {

// The session entry that keeps a token typed into the cloud lookup until
// the choice (the page never carries it).
inline constexpr const char* PENDING_TOKEN_SESSION_KEY = "bambu_pending_token";

// Registers the views, the section templates and the page's context parts
// (once; later calls do nothing).
void add_settings_views();

}  // namespace app::routes::costing_settings
