#pragma once
// The Windows firewall rule that lets other devices in the home network reach
// the program: its state as far as it concerns the program's executable, and
// its repair after the Windows prompt for administrator rights. Both run
// PowerShell scripts with the NetSecurity cmdlets of Windows through
// `powershell.exe`, found by name in the executable search path. Where no
// such program exists (any system but Windows), the state is "unbekannt" and
// the repair answers "PowerShell konnte nicht gestartet werden.".
//
// Nothing is kept or stored here: the rule lives in Windows and is found
// again through the program's path. On Linux there is no such rule to repair:
// the host firewall's state and the command that opens it come from
// host_firewall, and no PowerShell action is offered (WINDOWS_RULE).

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_firewall.h"
#include "support/json.h"

namespace platform::firewall {

// Whether this system has the Windows rule that repair sets up.
#ifdef _WIN32
inline constexpr bool WINDOWS_RULE = true;
#else
inline constexpr bool WINDOWS_RULE = false;
#endif

// TCP port the rule opens: the server's port.
inline constexpr int PORT = 5000;
// Suffix of the rule's display name after the product name.
inline constexpr const char* RULE_SUFFIX = " - Heimnetz";
// CREATE_NO_WINDOW: a console program started without a console window.
inline constexpr unsigned long NO_WINDOW = 0x08000000UL;
// The program started for every script.
inline constexpr const char* POWERSHELL = "powershell.exe";

inline constexpr std::chrono::seconds STATUS_TIMEOUT{30};
inline constexpr std::chrono::seconds REPAIR_TIMEOUT{180};

// Exit code of the elevation script when the user refused the prompt.
inline constexpr int EXIT_CANCELLED = 1223;

// The messages of repair.
inline constexpr const char* MSG_TIMEOUT = "Keine Antwort auf die Windows-Rückfrage – bitte erneut versuchen.";
inline constexpr const char* MSG_NO_POWERSHELL = "PowerShell konnte nicht gestartet werden.";
inline constexpr const char* MSG_CANCELLED = "Abgebrochen – die Windows-Rückfrage wurde nicht bestätigt.";
inline constexpr const char* MSG_FAILED = "Die Freigabe konnte nicht eingerichtet werden.";
inline constexpr const char* MSG_NOT_EFFECTIVE =
    "Die Freigabe wurde angelegt, ist aber noch nicht wirksam – bitte erneut prüfen.";
inline constexpr const char* MSG_OK =
    "Windows-Freigabe eingerichtet: Andere Geräte im Heimnetz können sich jetzt verbinden.";

// The state of the rule for the program.
struct FirewallStatus {
  // "aus", "blockiert", "ok", "offen" or "unbekannt".
  std::string state = "unbekannt";
  // An active network connection of the PC is in the category "Public".
  bool is_public = false;
  // The names of those connections in PowerShell's order; none with "unbekannt".
  std::optional<std::vector<std::string>> public_networks;

  // {"state": ..., "public": ..., "public_networks": [...]}; the list is left
  // out when there is none.
  support::json::Value to_json() const;
  bool operator==(const FirewallStatus&) const = default;
};

// The state reported when nothing can be known.
FirewallStatus unknown_status();

// PowerShell could not be started (the operating system's error).
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// PowerShell did not finish in time; it has been ended.
class Timeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PsResult {
  int exit_code = -1;
  // Standard output decoded as UTF-8, invalid bytes replaced by U+FFFD.
  std::string out;
};

// Runs one script; throws StartError or Timeout.
using PsRunner = std::function<PsResult(const std::string& script, std::chrono::seconds timeout)>;

struct Options {
  // Full path of the program's executable; every script names it.
  std::string program_path;
  // Display name of the rule repair creates (product name + RULE_SUFFIX).
  std::string rule_name;
  std::chrono::seconds status_timeout = STATUS_TIMEOUT;
  std::chrono::seconds repair_timeout = REPAIR_TIMEOUT;
  // Empty: _run_ps.
  PsRunner run_ps;
  // Whether the Windows rule is read and repaired; else the host firewall is probed.
  bool windows_rule = WINDOWS_RULE;
  // The probe of the host firewall where there is no Windows rule.
  host_firewall::Options host;
};

namespace detail {
// The value as a single-quoted PowerShell literal: every ' doubled.
std::string _ps_quote(std::string_view value);
}  // namespace detail

// The script as UTF-16 little-endian bytes without byte-order mark, in Base64
// (the text -EncodedCommand takes).
std::string encode_command(std::string_view script);

namespace detail {
// Starts powershell.exe with "-NoProfile", "-NonInteractive",
// "-EncodedCommand" and the encoded script, without a console window, and
// waits at most `timeout` (then it is killed and Timeout is thrown). The
// exit code is not judged here; standard error is not used.
PsResult _run_ps(const std::string& script, std::chrono::seconds timeout = STATUS_TIMEOUT);
}  // namespace detail

// The scripts.
std::string status_script(std::string_view program_path);
std::string rule_script(std::string_view program_path, std::string_view rule_name);
std::string elevation_script(std::string_view encoded_rule_script);

// The state read from the status script's output; "unbekannt" when it is not
// a JSON object (an empty output counts as "{}").
FirewallStatus status_from_output(std::string_view output);

// The firewall's state for the program.
FirewallStatus status(const Options& options);

// Deletes every inbound rule of the program and creates the one Allow rule
// for TCP PORT in the Private profile, after the Windows prompt. Returns
// whether the rule is in place and in effect, and the message for the user.
std::pair<bool, std::string> repair(const Options& options);

}  // namespace platform::firewall
