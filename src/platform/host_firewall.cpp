/*
 * Finds out whether a Linux host firewall lets the server's port in and, if it doesn't or can't be
 * read, supplies a command for the user to run. probe asks firewalld, ufw and nftables in turn;
 * each probe either returns a finished HostStatus or nothing, which passes the question on. The
 * probes run command-line tools through run, and _ufw_state and _nft_reading turn their text
 * listings into "ok", "gesperrt" or "aus". The code changes no firewall setting itself: it only
 * builds the command text.
 */
#include "platform/host_firewall.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "support/process.h"
#include "support/text.h"

namespace platform::host_firewall {
using detail::_nft_reading;
using detail::_run_tool;
using detail::_ufw_state;

namespace {

using support::text::strip;

// Filled during static initialisation, so functions using it must not be called from static
// initialisers of other source files.
const std::string PORT_TEXT = std::to_string(PORT);

// Ends in a colon because the message is meant to be followed by the command, which travels in its
// own field.
constexpr const char* NEEDS_ADMIN = "; er braucht Administratorrechte (sudo) und gehört in ein Terminal:";

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // getline removes only the line feed, so the carriage return of a CRLF ending would otherwise
    // stay on the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the length of the text, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// A name from a tool's answer that goes into a command shown to the user:
// letters, digits, "_" and "-" only.
bool plain_name(std::string_view name) {
  // An empty name would leave a gap in the command, and a space or ";" would change its meaning.
  // Callers leave a refused name out.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether a port list as ufw and nft write it ("5000", "80,5000", "4000:6000",
// "4000-6000") holds the port.
bool list_holds_port(std::string_view list) {
  std::string item;
  std::istringstream in{std::string(list)};
  while (std::getline(in, item, ',')) {
    const std::string_view one = strip(item);
    const std::size_t dash = one.find_first_of(":-");
    try {
      if (dash == std::string_view::npos) {
        // stoi stops at the first non-digit and would read "5000x" as 5000, so the item must also
        // consist of digits alone.
        if (!one.empty() && std::stoi(std::string(one)) == PORT &&
            one.find_first_not_of("0123456789") == std::string_view::npos)
          return true;
      } else {
        const int low = std::stoi(std::string(one.substr(0, dash)));
        const int high = std::stoi(std::string(one.substr(dash + 1)));
        if (low <= PORT && PORT <= high) return true;
      }
    } catch (const std::exception&) {
      // a service name or anything else: not the port
    }
  }
  return false;
}

// ufw's "To" column: a port list with an optional "/tcp" or "/udp", "(v6)"
// and "on <interface>" after it; "Anywhere" stands for every port.
bool ufw_target_holds_port(std::string to) {
  for (const char* tail : {" (v6)", " on "}) {
    if (const std::size_t at = to.find(tail); at != std::string::npos) to.resize(at);
  }
  to = std::string(strip(to));
  if (starts_with(to, "Anywhere")) return true;
  const std::size_t slash = to.find('/');
  if (slash != std::string::npos && to.substr(slash + 1) != "tcp") return false;
  return list_holds_port(to.substr(0, slash));
}

// The columns of a ufw rule line, split at runs of two or more spaces.
std::vector<std::string> ufw_columns(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::size_t end = line.find("  ", i);
    if (end == std::string::npos) end = line.size();
    out.emplace_back(strip(std::string_view(line).substr(i, end - i)));
    i = end;
  }
  return out;
}

// Whether an nft rule line lets the port in: an accept for a TCP destination
// port list that holds it, or an accept by source address alone (a network let
// in on every port).
bool nft_rule_accepts_port(const std::string& rule) {
  const std::vector<std::string> words = words_of(rule);
  if (words.empty() || words.back() != "accept") return false;
  // Group 3 is the inside of a set such as { 80, 5000 }, group 4 a single port or a range such as
  // 4000-6000. Static, so the pattern is compiled once.
  static const std::regex dport(R"((tcp|th)\s+dport\s+(\{([^}]*)\}|([0-9]+(-[0-9]+)?)))");
  std::smatch m;
  if (std::regex_search(rule, m, dport)) return list_holds_port(m[3].matched ? m[3].str() : m[4].str());
  // A dport the pattern did not take, such as one for UDP, limits the rule to something else, so
  // it must not reach the source address test below.
  if (rule.find("dport") != std::string::npos) return false;
  return rule.find("saddr") != std::string::npos && rule.find("ct ") == std::string::npos;
}

// A rule that drops or rejects whatever reaches it ("drop", "counter drop",
// "reject with icmpx type port-unreachable").
bool nft_rule_drops_everything(const std::string& rule) {
  const std::vector<std::string> words = words_of(rule);
  if (words.empty()) return false;
  bool verdict = false;
  for (const std::string& w : words) {
    if (w == "drop" || w == "reject") verdict = true;
    for (const char* match : {"dport", "sport", "saddr", "daddr", "ct", "iif", "iifname", "meta", "ip", "ip6", "tcp",
                              "udp", "icmp", "icmpv6", "th", "limit"})
      if (w == match) return false;
  }
  return verdict;
}

// A runner set in the options replaces the real tools for every probe; the same timeout applies to
// each call separately, not to the whole probe.
ToolResult run(const Options& options, const std::vector<std::string>& argv) {
  return options.run ? options.run(argv, options.timeout) : _run_tool(argv, options.timeout);
}

// No value means the file could not be opened; an empty file gives an empty text.
std::optional<std::string> read_text(const Options& options, const std::filesystem::path& path) {
  if (options.read_file) return options.read_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

HostStatus make(std::string firewall, std::string state, std::string message, std::string command = {}) {
  return HostStatus{std::move(firewall), std::move(state), std::move(message), std::move(command)};
}

// The clause in why is placed in the middle of the sentence, directly after a comma, so it must
// bring its own verb and no full stop.
std::string if_unreachable(const std::string& firewall, const std::string& why) {
  return "Die Firewall " + firewall + " ist eingeschaltet; ob sie Port " + PORT_TEXT +
         " aus dem Heimnetz hereinlässt, " + why +
         " (Zustand unbekannt). Erreichen andere Geräte Norvelka nicht, öffnet dieser Befehl den Port" + NEEDS_ADMIN;
}

// extra is put between two sentences and therefore has to start with a space and end with a full
// stop.
HostStatus closed(const std::string& firewall, const std::string& command, const std::string& extra = {}) {
  return make(firewall, "gesperrt",
              "Die Firewall " + firewall + " ist eingeschaltet und lässt Port " + PORT_TEXT +
                  " nicht herein – andere Geräte im Heimnetz erreichen Norvelka so nicht." + extra +
                  " Dieser Befehl öffnet den Port" + NEEDS_ADMIN,
              command);
}

HostStatus lets_in(const std::string& firewall) {
  return make(firewall, "ok", "Die Firewall " + firewall + " lässt Port " + PORT_TEXT + " aus dem Heimnetz herein.");
}

// No value means firewalld is not installed or not running, and the next firewall is asked. Once
// it is known to run, or does not answer in time, the result is final, even if it is only
// "unbekannt".
std::optional<HostStatus> probe_firewalld(const Options& options) {
  const ToolResult state = run(options, {"firewall-cmd", "--state"});
  if (!state.started) return std::nullopt;
  if (state.timed_out) {
    return make("firewalld", "unbekannt", if_unreachable("firewalld", "konnte Norvelka nicht abfragen"),
                firewalld_command(""));
  }
  if (state.exit_code != 0 || strip(state.out) != "running") return std::nullopt;  // installed, not running

  // The zone stays empty if the question fails or the name is not plain. Query and command then
  // omit --zone, and firewall-cmd falls back to the default zone by itself.
  std::string zone;
  const ToolResult default_zone = run(options, {"firewall-cmd", "--get-default-zone"});
  if (default_zone.started && !default_zone.timed_out && default_zone.exit_code == 0 &&
      plain_name(strip(default_zone.out)))
    zone = std::string(strip(default_zone.out));
  std::vector<std::string> query = {"firewall-cmd"};
  if (!zone.empty()) query.push_back("--zone=" + zone);
  query.push_back("--query-port=" + PORT_TEXT + "/tcp");
  const ToolResult answer = run(options, query);
  const std::string command = firewalld_command(zone);
  // --query-port answers through its exit code: 0 for yes, 1 for no. Other codes, including the -1
  // that _run_tool sets after a signal, are no answer and end in "unbekannt" below.
  if (answer.started && !answer.timed_out && answer.exit_code == 0) return lets_in("firewalld");
  if (answer.started && !answer.timed_out && answer.exit_code == 1) return closed("firewalld", command);
  return make("firewalld", "unbekannt", if_unreachable("firewalld", "konnte Norvelka nicht abfragen"), command);
}

// Tries the full status first and falls back to the configuration file when ufw refuses or times
// out. No value is returned when ufw cannot be started or is switched off; otherwise the result
// ends the search.
std::optional<HostStatus> probe_ufw(const Options& options) {
  const ToolResult status = run(options, {"ufw", "status", "verbose"});
  if (!status.started) return std::nullopt;
  const std::string command = ufw_command(options.home_network);
  if (!status.timed_out && status.exit_code == 0) {
    if (status.out.find("Status: active") == std::string::npos) return std::nullopt;  // switched off
    return _ufw_state(status.out) == "ok" ? lets_in("ufw") : closed("ufw", command);
  }
  // Without administrator rights ufw shows nothing; its switch is readable.
  const std::optional<std::string> conf = read_text(options, UFW_CONF);
  if (conf) {
    for (const std::string& line : lines_of(*conf)) {
      const std::string_view l = strip(line);
      // The first ENABLED line decides. Its value may be quoted, so ENABLED="yes" and ENABLED=yes
      // are read alike, and anything but "yes" counts as switched off.
      if (!starts_with(l, "ENABLED=")) continue;
      std::string value(strip(l.substr(8)));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
      if (value != "yes") return std::nullopt;
      return make("ufw", "unbekannt", if_unreachable("ufw", "kann Norvelka ohne Administratorrechte nicht feststellen"),
                  command);
    }
  }
  // Reached when the file cannot be read or has no ENABLED line, so the message leaves open even
  // whether ufw is on.
  return make("ufw", "unbekannt",
              "ufw ist installiert; ob es eingeschaltet ist und Port " + PORT_TEXT +
                  " hereinlässt, kann Norvelka ohne Administratorrechte nicht feststellen (Zustand unbekannt). "
                  "Erreichen andere Geräte Norvelka nicht, öffnet dieser Befehl den Port" +
                  NEEDS_ADMIN,
              command);
}

// With a readable ruleset the answer comes from _nft_reading, and "aus" becomes no value because
// no input chain filters. Without one, only the state of the service can be asked, which never
// yields more than "unbekannt".
std::optional<HostStatus> probe_nftables(const Options& options) {
  const ToolResult ruleset = run(options, {"nft", "list", "ruleset"});
  if (!ruleset.started) return std::nullopt;
  if (!ruleset.timed_out && ruleset.exit_code == 0) {
    const NftReading reading = _nft_reading(ruleset.out);
    if (reading.state == "aus") return std::nullopt;
    if (reading.state == "ok") return lets_in("nftables");
    // Names the chain that _nft_reading found blocking. A rule added by command lives only in the
    // running ruleset, hence the extra hint about the configuration file.
    return closed("nftables", nftables_command(reading.family, reading.table, reading.chain, options.home_network),
                  " Damit die Freigabe einen Neustart übersteht, gehört dieselbe Regel auch in /etc/nftables.conf.");
  }
  // The ruleset is for administrators only; the service's state is not.
  const ToolResult service = run(options, {"systemctl", "is-active", "nftables"});
  if (!service.started || service.timed_out || strip(service.out) != "active") return std::nullopt;
  // The real table and chain names cannot be read here, so the command uses inet, filter and
  // input.
  return make("nftables", "unbekannt",
              if_unreachable("nftables", "kann Norvelka ohne Administratorrechte nicht feststellen"),
              nftables_command("inet", "filter", "input", options.home_network));
}

}  // namespace

support::json::Value HostStatus::to_json() const {
  support::json::Value out = support::json::Value::object();
  out["state"] = state;
  out["firewall"] = firewall;
  out["message"] = message;
  out["command"] = command;
  return out;
}

namespace detail {
ToolResult _run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  support::process::Options options;
  options.timeout = timeout;
  // The tools answer in English words this reading looks for.
  options.env = {{"LC_ALL", "C"}, {"LANG", "C"}};
  ToolResult out;
  support::process::Result result;
  try {
    result = support::process::run(argv, options);
  } catch (const support::process::StartError&) {
    // started is left as the default of ToolResult, and the probes take a tool that did not start
    // as not installed.
    return out;
  }
  out.started = true;
  out.timed_out = result.timed_out;
  // A killed tool must not look like a real answer such as firewalld's 0 or 1.
  out.exit_code = result.signal != 0 ? -1 : result.exit_code;
  out.out = std::move(result.out);
  out.err = std::move(result.err);
  return out;
}
}  // namespace detail

std::optional<std::string> network_of(const std::string& address) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* a = list; a && !out; a = a->ifa_next) {
    // Interfaces can come without an address or netmask, and the casts below are valid only for
    // AF_INET entries.
    if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* own = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
    if (own->sin_addr.s_addr != wanted.s_addr) continue;
    in_addr net{};
    net.s_addr = own->sin_addr.s_addr & mask->sin_addr.s_addr;
    const int prefix = __builtin_popcount(ntohl(mask->sin_addr.s_addr));
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &net, text, sizeof text)) out = std::string(text) + "/" + std::to_string(prefix);
  }
  ::freeifaddrs(list);
  return out;
}

// Without a known home network the rule has no source limit and opens the port to every sender.
std::string ufw_command(std::string_view home_network) {
  if (home_network.empty()) return "sudo ufw allow " + PORT_TEXT + "/tcp";
  return "sudo ufw allow from " + std::string(home_network) + " to any port " + PORT_TEXT + " proto tcp";
}

// --permanent changes only the stored configuration, so the reload is needed for the port to open
// now.
std::string firewalld_command(std::string_view zone) {
  std::string command = "sudo firewall-cmd --permanent";
  if (!zone.empty()) command += " --zone=" + std::string(zone);
  return command + " --add-port=" + PORT_TEXT + "/tcp && sudo firewall-cmd --reload";
}

// "insert" places the rule at the head of the chain; appended, it could stand behind a rule that
// drops everything and never be reached. An ip6 table cannot match IPv4 addresses, so the source
// limit is left out there.
std::string nftables_command(std::string_view family, std::string_view table, std::string_view chain,
                             std::string_view home_network) {
  std::string command =
      "sudo nft insert rule " + std::string(family) + " " + std::string(table) + " " + std::string(chain);
  if (!home_network.empty() && family != "ip6") command += " ip saddr " + std::string(home_network);
  return command + " tcp dport " + PORT_TEXT + " accept";
}

namespace detail {
std::string _ufw_state(std::string_view status_output) {
  bool default_allow = false;
  bool in_rules = false;
  for (const std::string& line : lines_of(status_output)) {
    const std::string_view l = strip(line);
    // This line also names the outgoing policy, as in "deny (incoming), allow (outgoing)", so the
    // search must include the direction.
    if (starts_with(l, "Default:")) default_allow = l.find("allow (incoming)") != std::string_view::npos;
    // The dashes under the column headings mark the start of the rules; earlier lines must not be
    // read as rules.
    if (starts_with(l, "--")) {
      in_rules = true;
      continue;
    }
    if (!in_rules || l.empty()) continue;
    const std::vector<std::string> columns = ufw_columns(line);
    if (columns.size() < 2 || !ufw_target_holds_port(columns[0])) continue;
    // ufw applies the first rule that matches.
    const std::string& action = columns[1];
    if (starts_with(action, "ALLOW") || starts_with(action, "LIMIT")) return "ok";
    if (starts_with(action, "DENY") || starts_with(action, "REJECT")) return "gesperrt";
  }
  // No listed rule decided about the port, so the default policy for incoming traffic applies.
  return default_allow ? "ok" : "gesperrt";
}

// Follows the braces of the listing: tables open at depth 0, chains at depth 1, and rules stand at
// depth 2. A chain matters only if it hooks input and filters, meaning that it has a dropping
// policy or a rule that drops everything. Such a chain must also accept the port, otherwise the
// reading is "gesperrt".
NftReading _nft_reading(std::string_view ruleset) {
  struct Chain {
    std::string family, table, name;
    bool input = false, filters = false, accepts = false;
  };
  std::vector<Chain> chains;
  std::string family, table;
  int depth = 0;
  for (const std::string& line : lines_of(ruleset)) {
    const std::string_view l = strip(line);
    const std::vector<std::string> words = words_of(l);
    // depth is still the value before this line's own braces, so "table inet filter {" is seen at
    // 0 and the chain lines after it at 1.
    if (depth == 0 && words.size() >= 3 && words[0] == "table") {
      family = words[1];
      table = words[2];
    } else if (depth == 1 && words.size() >= 2 && words[0] == "chain") {
      chains.push_back(Chain{family, table, words[1]});
    } else if (depth == 2 && !chains.empty() && !l.empty() && l != "}") {
      Chain& chain = chains.back();
      if (l.find("hook input") != std::string_view::npos) {
        chain.input = true;
        if (l.find("policy drop") != std::string_view::npos || l.find("policy reject") != std::string_view::npos)
          chain.filters = true;
      } else if (nft_rule_drops_everything(std::string(l))) {
        chain.filters = true;
      } else if (nft_rule_accepts_port(std::string(l))) {
        chain.accepts = true;
      }
    }
    // Counted after the line has been interpreted. A set written on one line, such as { 80, 5000
    // }, opens and closes again and leaves the depth unchanged.
    for (char c : l) {
      if (c == '{') ++depth;
      if (c == '}') --depth;
    }
    if (depth < 0) depth = 0;
  }
  NftReading out;
  out.state = "aus";
  // A packet accepted in one input chain still passes through the others on that hook, so a single
  // filtering chain without an accept is enough to block. With two filtering chains of which only
  // the second lacks the accept, the state goes from "aus" to "ok" to "gesperrt" and stays there.
  for (const Chain& chain : chains) {
    if (!chain.input || !chain.filters) continue;
    if (out.state == "aus") out.state = "ok";
    if (!chain.accepts && out.state == "ok") {
      out.state = "gesperrt";
      // The names are taken together or not at all, and only from the first blocking chain; the
      // state is "gesperrt" either way.
      if (plain_name(chain.family) && plain_name(chain.table) && plain_name(chain.name)) {
        out.family = chain.family;
        out.table = chain.table;
        out.chain = chain.name;
      }
    }
  }
  return out;
}
}  // namespace detail

// The first probe with a result wins, including an "unbekannt", so later firewalls are then not
// asked. "aus" means that none of the three was found at work.
HostStatus probe(const Options& options) {
  // firewalld first: it fills nftables itself, whose listing would then say less.
  if (auto status = probe_firewalld(options)) return *status;
  if (auto status = probe_ufw(options)) return *status;
  if (auto status = probe_nftables(options)) return *status;
  return make("", "aus",
              "Auf diesem PC ist keine Firewall eingeschaltet, die Port " + PORT_TEXT +
                  " sperrt (geprüft: firewalld, ufw und nftables).");
}

}  // namespace platform::host_firewall
