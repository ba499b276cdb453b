#pragma once
// The costing tab of the settings page (tab "kalkulation"): the profit rule,
// the four cost rates of a print and the printers section with the printer
// maker's cloud account, LAN printers, network printers, the cloud printer
// lookup and the switch between cloud and LAN. The views are routes of the
// settings blueprint; printers are written only through printer_records.
//
// Secrets stay on the server: the cloud token reaches a page only masked,
// LAN access codes and API keys only as flags that one is stored. A stored
// code or key is used only for the address it was stored with.

#include <optional>
#include <string>

#include "jinja/value.h"

namespace sql {
class Connection;
}

namespace app::routes::costing_settings {

// The session entry that keeps a token typed into the cloud lookup until
// the choice (the page never carries it).
inline constexpr const char* PENDING_TOKEN_SESSION_KEY = "bambu_pending_token";

// The printers section's variables (reads only).
jinja::Dict _drucker_context(sql::Connection& db);

// The LAN form as posted: name, serial (upper case), ip and code, trimmed.
struct LanForm {
  std::string name;
  std::string serial;
  std::string ip;
  std::string code;
};

// The access code to work with: the typed one, else the one stored for this
// serial while the typed address is the stored one (trimmed, host compared
// without regard to case); empty otherwise.
std::string _lan_code(sql::Connection& db, const LanForm& form);
// Whether a stored code would be used for this serial and address.
bool _lan_code_known(sql::Connection& db, const LanForm& form);

// Registers the views, the section templates and the page's context parts
// (once; later calls do nothing).
void add_settings_views();

}  // namespace app::routes::costing_settings
