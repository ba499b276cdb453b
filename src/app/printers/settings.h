#pragma once
// What the printers section of the settings page changes: the printer
// maker's cloud account, the names and removal of printers, the switch
// between cloud and LAN, the cloud printer lookup and choice, and the forms of
// LAN printers (Bambu Lab) and network printers (Klipper, PrusaLink,
// OctoPrint) with their connection tests. Rows of the printer table are
// written through printer_records; each change is one transaction, and a
// connection test runs before it, never inside.
//
// Secrets stay on the server: the cloud token reaches a page only masked,
// LAN access codes and API keys only as flags that one is stored. A stored
// code or key is used only for the address it was stored with, so that
// nobody can have it sent to an address of their own by typing that address
// into a form.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/printers/bambu_client.h"
#include "jinja/value.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::printers::costing_tab {

// The printers section's variables (reads only).
jinja::Dict section_context(sql::Connection& db);

// ---- Cloud account, names, removal, cloud/LAN switch ----

// Forgets the cloud account with its access token and removes the printers
// linked through it: only `from_this_pc`, else refused with
// network::local_only_message() and nothing changed.
support::Outcome<> clear_cloud_account(sql::Connection& db, bool from_this_pc);
// Stores the cloud account (a blank token keeps the stored one) and adds the
// printer `device_id` named `name` (or, when known, renames it when a name
// is given). Whether a printer was added; refused when user id or device id
// is missing, or the token while none is stored.
support::Outcome<bool> save_cloud_account(sql::Connection& db, const std::string& user_id, const std::string& token,
                                          const std::string& device_id, const std::string& name);
// Gives every printer the name `typed_name` returns for its id, where that
// is not empty.
void rename_printers(sql::Connection& db, const std::function<std::string(std::int64_t id)>& typed_name);
// Removes a printer; its name (empty text for none), or nullopt for an unknown id.
std::optional<std::string> remove_printer(sql::Connection& db, std::int64_t printer_id);
// Lets the Bambu Lab printer `printer_id` use `mode` ("cloud" or "lan").
// Its name when switched; nullopt when there is no such printer or `mode`
// is neither; refused while the cloud account, or the printer's LAN address
// or access code, is missing.
support::Outcome<std::optional<std::string>> switch_connection(sql::Connection& db, std::int64_t printer_id,
                                                               const std::string& mode);

// ---- Cloud printer lookup and choice ----

struct CloudLookup {
  std::string user_id;
  std::vector<app::printers::bambu::CloudDevice> devices;
  // Device ids of the printers stored already, and whether there is any printer.
  std::set<std::string> known;
  bool any_printer = false;
  // The name of the printer linked at once: the account's only device while
  // no printer was stored.
  std::optional<std::string> linked_at_once;
};

// Asks the cloud for the account and devices of `typed_token` (or of the
// stored token when none is typed). The account's only device is linked at
// once, named `printer_name` or else as in the cloud, while no printer is
// stored. Refused without any token, with the lookup's own message, and
// when the account has no printer.
support::Outcome<CloudLookup> look_up_cloud_printers(sql::Connection& db, const std::string& typed_token,
                                                     const std::string& printer_name);

// Stores the cloud account and makes the cloud printers those of `chosen`
// (device id, name): the others are removed, new ones added with their name,
// known ones kept. A blank `token` falls back to the stored one. The number
// of printers added; refused when user id or token is missing, then when
// nothing is chosen.
support::Outcome<int> link_cloud_printers(sql::Connection& db, const std::string& user_id, std::string token,
                                          const std::vector<std::pair<std::string, std::string>>& chosen);

// ---- LAN printers ----

// The LAN form as posted: name, serial (upper case), ip and code, trimmed.
struct LanForm {
  std::string name;
  std::string serial;
  std::string ip;
  std::string code;
};

namespace detail {
// The access code to work with: the typed one, else the one stored for this
// serial while the typed address is the stored one (trimmed, host compared
// without regard to case); empty otherwise.
std::string _lan_code(sql::Connection& db, const LanForm& form);
}  // namespace detail
// Whether a stored code would be used for this serial and address.
bool lan_code_known(sql::Connection& db, const LanForm& form);

// The outcome of a connection test: whether it worked, and the German text
// to show either way.
struct ConnectionTest {
  bool ok = false;
  std::string message;
};

// Checks the input, then tests the connection; input that does not pass
// fails with the check's message.
ConnectionTest test_lan_printer(sql::Connection& db, const LanForm& form);

struct LanSaved {
  bool inserted = false;
  ConnectionTest test;
};
// Checks the input, tests the connection and stores the printer whatever
// the test gave (a blank code keeps the stored one). Refused with the
// input check's message.
support::Outcome<LanSaved> save_lan_printer(sql::Connection& db, const LanForm& form);

// ---- Network printers ----

struct NetForm {
  std::optional<std::int64_t> id;
  std::string kind;
  std::string name;
  std::string url;
  std::string key;
};

struct NetTest {
  ConnectionTest test;
  // The address the printer answered at, when the test worked.
  std::optional<std::string> address;
  // Whether the form may say that a stored key is used.
  bool key_known = false;
};
// Checks the input, then tests the connection; input that does not pass
// fails with the check's message.
NetTest test_net_printer(sql::Connection& db, const NetForm& form);

struct NetSaved {
  bool inserted = false;
  ConnectionTest test;
  std::string label;  // the kind's shown name
};
// Checks the input, tests the connection and stores the printer whatever
// the test gave, at the address it answered at or else the typed one. A
// blank key keeps the stored one only where it belongs to that address.
// Refused with the input check's message.
support::Outcome<NetSaved> save_net_printer(sql::Connection& db, const NetForm& form);

}  // namespace app::printers::costing_tab
