#pragma once
// LAN sharing: the stored switch, this PC's address in the home network and
// the URL other devices use, whether a request comes from this PC itself, and
// the machine actions that only this PC may ask for: opening a folder in the
// file manager and reading or repairing the Windows firewall rule.
//
// A request counts as coming from this PC exactly when its peer address is
// "127.0.0.1" or "::1": no forwarding header, host name or LAN address counts,
// so a page opened through the LAN URL on this PC itself is not local.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/firewall.h"
#include "support/outcome.h"

namespace sql {
class Connection;
}

namespace app::network {

// Key of the switch in `settings`: "1" is on, any other text and a missing row off.
inline constexpr const char* LAN_ACCESS_KEY = "lan_access_enabled";
// TCP port of the HTTP server.
inline constexpr int PORT = 5000;
// Peer addresses that count as this PC.
inline constexpr std::array<std::string_view, 2> LOCAL_ADDRESSES = {"127.0.0.1", "::1"};

inline constexpr const char* MSG_FOLDER_UNSUPPORTED = "Ordner öffnen wird auf diesem Betriebssystem nicht unterstützt.";
inline constexpr const char* MSG_FOLDER_NEEDS_POST =
    "Ordner lassen sich nur über die Schaltfläche auf der Seite öffnen.";

// Whether LAN sharing is switched on. Database errors reach the caller.
bool lan_access_enabled(sql::Connection& db);
// Stores the switch ("1" or "0"); it takes effect at the next start.
void set_lan_access(sql::Connection& db, bool on);

// The IPv4 address of this PC in the home network: the source address the
// system picks for a route to 192.0.2.1 (a documentation address; nothing is
// sent). None without a route or when it is a loopback address.
std::optional<std::string> lan_ip();

// "http://<lan_ip>:5000/", or none.
std::optional<std::string> lan_url();
std::optional<std::string> lan_url_of(const std::optional<std::string>& ip);

// This PC's host name as the operating system reports it.
std::string host_name();

// Whether a peer address is one of LOCAL_ADDRESSES (exact text).
bool is_local_address(std::string_view remote_addr);

// Who asks for a machine action, as the view read it from the request.
struct Asker {
  bool from_this_pc = false;  // the peer address is one of LOCAL_ADDRESSES
  bool posted = false;        // the method is POST
};

// Opens `folder` in the file manager of this PC. Refused for a request from
// another device (with the host-name message) and for any method but POST:
// a link or an address typed into the browser must not open windows on the
// server PC. Otherwise it opens the folder through files::open_folder; where
// the system has no opener to start it refuses with MSG_FOLDER_UNSUPPORTED.
support::Outcome<> open_folder_on_server(const std::filesystem::path& folder, const Asker& asker);

// "Ordner lassen sich nur direkt am Server-PC (<host>) öffnen."
std::string folder_refused_message();

// The refusal of every other action only this PC may ask for:
// "Das geht nur direkt am Server-PC (<host>)."
std::string local_only_message();

// ---- the firewall rule, for the system settings' network section ----

// The state's message while LAN sharing is off (nothing is probed then).
inline constexpr const char* MSG_FIREWALL_LAN_OFF =
    "Die Firewall wird erst geprüft, wenn der Zugriff aus dem Heimnetz erlaubt ist.";
// The answer to a repair asked for where there is no Windows rule.
inline constexpr const char* MSG_FIREWALL_NO_REPAIR =
    "Norvelka richtet unter Linux keine Firewall-Regel selbst ein. Den Befehl, der Port 5000 öffnet, zeigt der "
    "Abschnitt Netzwerk; er braucht Administratorrechte.";

// Program path (data_folder::program_exe) and rule name ("Norvelka - Heimnetz").
platform::firewall::Options firewall_options();

// The firewall state as the network section reads it: while LAN sharing is
// off the record "unbekannt" without asking; otherwise the state of the
// Windows rule where there is one, else of the host firewall
// (host_firewall::HostStatus with its message and command). Each state
// starts PowerShell or the firewall tools, which no other device may cause:
// the view asks only for a request from this PC.
nlohmann::json firewall_state(sql::Connection& db, const platform::firewall::Options& options = firewall_options());

// The firewall repair: without a Windows rule it runs nothing and answers
// MSG_FIREWALL_NO_REPAIR (a hint, not a success); refused for a request from
// another device; otherwise it repairs and answers the repair's message, or
// refuses with it when the repair failed.
support::Outcome<std::string> repair_firewall(bool from_this_pc,
                                              const platform::firewall::Options& options = firewall_options());

}  // namespace app::network
