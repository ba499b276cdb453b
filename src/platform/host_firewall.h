#pragma once
// The host firewall of a Linux PC as far as it concerns the program's port:
// which of firewalld, ufw or nftables filters incoming connections, whether it
// lets TCP port 5000 in from the home network, and the one command (run with
// administrator rights) that opens it. Nothing is changed here: the program
// has no administrator rights and asks for none.
//
// The tools run through support::process with argument vectors and a
// time-out. A tool that is missing counts as that firewall not being there;
// one that needs administrator rights, does not answer in time or answers
// unexpectedly makes the answer "unbekannt", and the message says so.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace platform::host_firewall {

// TCP port of the server.
inline constexpr int PORT = 5000;
inline constexpr std::chrono::milliseconds TIMEOUT{5000};
// The switch of ufw that is readable without administrator rights.
inline constexpr const char* UFW_CONF = "/etc/ufw/ufw.conf";

struct HostStatus {
  // "firewalld", "ufw" or "nftables"; empty when none was found switched on.
  std::string firewall;
  // "ok": lets the port in; "gesperrt": switched on, and nothing lets the
  // port in; "aus": nothing filters incoming connections; "unbekannt".
  std::string state = "unbekannt";
  // German sentences for the network section.
  std::string message;
  // The command that opens the port (needs administrator rights); empty when
  // there is nothing to open.
  std::string command;

  // {"state", "firewall", "message", "command"}.
  support::json::Value to_json() const;
  bool operator==(const HostStatus&) const = default;
};

// One run of a tool.
struct ToolResult {
  bool started = false;  // false: the tool is not installed (or cannot be run)
  bool timed_out = false;
  int exit_code = -1;
  std::string out;
  std::string err;
};
using Runner = std::function<ToolResult(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;
// A file's content, nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct Options {
  // The home network as address/prefix ("192.168.1.0/24"); empty when not known.
  std::string home_network;
  std::chrono::milliseconds timeout = TIMEOUT;
  Runner run;            // empty: _run_tool
  FileReader read_file;  // empty: the file system
};

namespace detail {
// Runs argv through support::process (no shell), standard input empty.
ToolResult _run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
}  // namespace detail

// The network of an IPv4 address of this PC as "a.b.c.d/prefix", taken from
// the interface that carries it; nothing when no interface has it.
std::optional<std::string> network_of(const std::string& address);

// The commands that open the port.
std::string ufw_command(std::string_view home_network);
std::string firewalld_command(std::string_view zone);
std::string nftables_command(std::string_view family, std::string_view table, std::string_view chain,
                             std::string_view home_network);

namespace detail {
// The readings of the tools' answers (given the administrator-only listing).
// `ufw status verbose` of an active ufw: "ok" or "gesperrt".
std::string _ufw_state(std::string_view status_output);
}  // namespace detail
struct NftReading {
  std::string state;                                               // "ok", "gesperrt" or "aus"
  std::string family = "inet", table = "filter", chain = "input";  // the filtering input chain
};
namespace detail {
// `nft list ruleset`.
NftReading _nft_reading(std::string_view ruleset);
}  // namespace detail

// The firewall's state for the port.
HostStatus probe(const Options& options = {});

}  // namespace platform::host_firewall
