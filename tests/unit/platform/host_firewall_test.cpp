// The Linux host firewall's state for the program's port: the probe through
// stand-in tools (each answer as firewalld, ufw, nft and systemctl give it,
// with and without administrator rights), the readings of ufw's and nft's
// listings, and the commands that open the port.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_firewall.h"

namespace {

namespace hf = platform::host_firewall;

// A tool that was found and ended by itself; a failure code still counts as started, unlike a
// missing tool.
hf::ToolResult answer(int code, std::string out = {}, std::string err = {}) {
  hf::ToolResult r;
  r.started = true;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// A tool that started but gave no answer in time; its output stays empty, so the probe has to go
// by the timed_out flag.
hf::ToolResult too_slow() {
  hf::ToolResult r;
  r.started = true;
  r.timed_out = true;
  return r;
}

// The listing up to its column heads; tests append rule lines. Its default denies incoming
// traffic, so a port without a matching rule is closed.
const std::string UFW_HEAD =
    "Status: active\nLogging: on (low)\nDefault: deny (incoming), allow (outgoing), disabled (routed)\n"
    "New profiles: skip\n\nTo                         Action      From\n--                         ------      ----\n";
// The failure shows in the exit code and in the error text, while the normal output stays empty.
// This must not be read as "no rules".
const hf::ToolResult UFW_NEEDS_ROOT = answer(1, "", "ERROR: You need to be root to run this script\n");
const hf::ToolResult NFT_NEEDS_ROOT =
    answer(1, "", "Error: Could not process rule: Operation not permitted\nlist ruleset\n^^^^^^^^^^^^^\n");
// firewalld is installed but not running, so the probe has to go on to ufw.
const hf::ToolResult FIREWALLD_OFF = answer(252, "not running\n");

// Builds a ruleset with an input chain of the given policy and rules. The forward chain drops in
// each ruleset built here, but it concerns forwarded traffic and must not affect the result: with
// an accepting input chain the state can still be "aus". The rules bring their own tabs and line
// breaks.
std::string nft_input(const std::string& policy, const std::string& rules) {
  return "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy " + policy + ";\n" +
         rules + "\t}\n\tchain forward {\n\t\ttype filter hook forward priority filter; policy drop;\n\t}\n}\n";
}

struct ProbeCase {
  const char* name;
  // Answers by the tool's first two arguments joined by a blank; a tool not
  // listed is not installed.
  std::map<std::string, hf::ToolResult> tools;
  // Content of ufw's configuration file; nullopt stands for a file that can't be read.
  std::optional<std::string> ufw_conf;
  std::string state, firewall, command;
  // Fragments that must appear in the message, so its remaining wording stays free.
  std::vector<std::string> message_parts;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

// Tools and file access are replaced by the two callbacks, so the result does not depend on the
// firewall of the machine that runs the test.
TEST_P(Probe, Reports) {
  const ProbeCase& c = GetParam();
  hf::Options options;
  options.home_network = "192.168.1.0/24";
  std::vector<std::string> ran;
  options.run = [&](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    EXPECT_EQ(timeout, hf::TIMEOUT);
    // The whole command line is joined and compared by prefix, so an entry "ufw status" also
    // answers a call with further arguments.
    std::string key = argv[0];
    for (std::size_t i = 1; i < argv.size(); ++i) key += " " + argv[i];
    ran.push_back(key);
    for (const auto& [prefix, result] : c.tools)
      if (key.rfind(prefix, 0) == 0) return result;
    // A default result has not been started, which is how a tool that is not installed looks.
    return hf::ToolResult{};
  };
  options.read_file = [&](const std::filesystem::path& path) -> std::optional<std::string> {
    // The probe may read this one file and no other.
    EXPECT_EQ(path, hf::UFW_CONF);
    return c.ufw_conf;
  };
  const hf::HostStatus s = hf::probe(options);
  EXPECT_EQ(s.state, c.state);
  EXPECT_EQ(s.firewall, c.firewall);
  EXPECT_EQ(s.command, c.command);
  for (const std::string& part : c.message_parts) EXPECT_NE(s.message.find(part), std::string::npos) << s.message;
  // The state alone is not enough: the message for the user has to say that the answer is unknown.
  if (s.state == "unbekannt") {
    EXPECT_NE(s.message.find("unbekannt"), std::string::npos) << "said honestly";
  }
  // The probe itself must run without sudo; the word belongs only in the command that is shown to
  // the user.
  for (const std::string& key : ran) EXPECT_EQ(key.find("sudo"), std::string::npos) << "asks for no rights";
}

// The address range comes from options.home_network, so the port is opened for the home network
// alone.
const std::string UFW_OPEN = "sudo ufw allow from 192.168.1.0/24 to any port 5000 proto tcp";
// nft's insert puts the rule at the head of the chain, ahead of rules that drop or reject; a rule
// added at the end might not be reached.
const std::string NFT_OPEN = "sudo nft insert rule inet filter input ip saddr 192.168.1.0/24 tcp dport 5000 accept";

// A tool that is missing or off passes the question on: with firewalld not running ufw decides,
// with ufw inactive the nft ruleset does. Without administrator rights, ufw's file or the state of
// the nftables service stands in for the listing; that can show that a firewall is off, but not
// whether the port is open. A command is offered for "gesperrt" and "unbekannt" and stays empty
// for "ok" and "aus". If firewalld's zone can't be read, the command leaves it out.
INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    ::testing::Values(
        ProbeCase{"nothing installed", {}, std::nullopt, "aus", "", "", {"keine Firewall eingeschaltet"}},
        ProbeCase{"firewalld lets the port in",
                  {{"firewall-cmd --state", answer(0, "running\n")},
                   {"firewall-cmd --get-default-zone", answer(0, "public\n")},
                   {"firewall-cmd --zone=public --query-port=5000/tcp", answer(0, "yes\n")}},
                  std::nullopt,
                  "ok",
                  "firewalld",
                  "",
                  {"lässt Port 5000 aus dem Heimnetz herein"}},
        ProbeCase{"firewalld without the port",
                  {{"firewall-cmd --state", answer(0, "running\n")},
                   {"firewall-cmd --get-default-zone", answer(0, "home\n")},
                   {"firewall-cmd --zone=home --query-port=5000/tcp", answer(1, "no\n")}},
                  std::nullopt,
                  "gesperrt",
                  "firewalld",
                  "sudo firewall-cmd --permanent --zone=home --add-port=5000/tcp && sudo firewall-cmd --reload",
                  {"nicht herein", "Administratorrechte"}},
        ProbeCase{"firewalld refuses the query",
                  {{"firewall-cmd --state", answer(0, "running\n")},
                   {"firewall-cmd --get-default-zone", answer(11, "", "Authorization failed.")},
                   {"firewall-cmd --query-port=5000/tcp", answer(11, "", "Authorization failed.")}},
                  std::nullopt,
                  "unbekannt",
                  "firewalld",
                  "sudo firewall-cmd --permanent --add-port=5000/tcp && sudo firewall-cmd --reload",
                  {}},
        ProbeCase{"firewalld does not answer",
                  {{"firewall-cmd --state", too_slow()}},
                  std::nullopt,
                  "unbekannt",
                  "firewalld",
                  "sudo firewall-cmd --permanent --add-port=5000/tcp && sudo firewall-cmd --reload",
                  {}},
        ProbeCase{"ufw as administrator, port allowed from the home network",
                  {{"firewall-cmd --state", FIREWALLD_OFF},
                   {"ufw status", answer(0, UFW_HEAD + "22/tcp                     ALLOW IN    Anywhere\n"
                                                       "5000/tcp                   ALLOW IN    192.168.1.0/24\n")}},
                  std::nullopt,
                  "ok",
                  "ufw",
                  "",
                  {}},
        ProbeCase{"ufw as administrator without the port",
                  {{"ufw status", answer(0, UFW_HEAD + "22/tcp                     ALLOW IN    Anywhere\n")}},
                  std::nullopt,
                  "gesperrt",
                  "ufw",
                  UFW_OPEN,
                  {"ufw ist eingeschaltet"}},
        ProbeCase{"ufw switched off, nftables without filtering",
                  {{"ufw status", answer(0, "Status: inactive\n")},
                   {"nft list ruleset", answer(0, nft_input("accept", "\t\tct state established,related accept\n"))}},
                  std::nullopt,
                  "aus",
                  "",
                  "",
                  {}},
        ProbeCase{"ufw needs root and is on",
                  {{"ufw status", UFW_NEEDS_ROOT}},
                  "# comment\nENABLED=yes\n",
                  "unbekannt",
                  "ufw",
                  UFW_OPEN,
                  {"ohne Administratorrechte"}},
        ProbeCase{"ufw needs root and is off, nothing else",
                  {{"ufw status", UFW_NEEDS_ROOT},
                   {"nft list ruleset", NFT_NEEDS_ROOT},
                   {"systemctl is-active nftables", answer(3, "inactive\n")}},
                  "ENABLED=no\n",
                  "aus",
                  "",
                  "",
                  {}},
        ProbeCase{"ufw needs root and its switch cannot be read",
                  {{"ufw status", UFW_NEEDS_ROOT}},
                  std::nullopt,
                  "unbekannt",
                  "ufw",
                  UFW_OPEN,
                  {"ufw ist installiert"}},
        ProbeCase{"nftables readable, port accepted in a set",
                  {{"nft list ruleset", answer(0, nft_input("drop",
                                                            "\t\tct state established,related accept\n"
                                                            "\t\ttcp dport { 22, 5000 } accept\n"))}},
                  std::nullopt,
                  "ok",
                  "nftables",
                  "",
                  {}},
        ProbeCase{"nftables readable, port closed",
                  {{"nft list ruleset", answer(0, nft_input("drop", "\t\ttcp dport 22 accept\n"))}},
                  std::nullopt,
                  "gesperrt",
                  "nftables",
                  NFT_OPEN,
                  {"/etc/nftables.conf"}},
        ProbeCase{"nftables for administrators only, service on",
                  {{"nft list ruleset", NFT_NEEDS_ROOT}, {"systemctl is-active nftables", answer(0, "active\n")}},
                  std::nullopt,
                  "unbekannt",
                  "nftables",
                  NFT_OPEN,
                  {}}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores here, so "nothing installed"
      // becomes "nothing_installed"; two names must not become equal this way. The cast is needed
      // because isalnum is undefined for negative values.
      for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// The first rule that covers TCP port 5000 decides, so a DENY before an ALLOW closes it. Ranges
// such as 4000:6000, lists, and a rule without a port cover it; a udp rule does not, nor does
// 50000, which merely begins with the same digits. If no rule fits, the default for incoming
// traffic decides, as in the last row.
TEST(UfwListing, FirstMatchingRuleThenTheDefault) {
  struct Case {
    std::string rules;
    std::string head = UFW_HEAD;
    const char* state;
  } cases[] = {
      {"5000                       ALLOW IN    Anywhere\n", UFW_HEAD, "ok"},
      {"5000/tcp (v6)              ALLOW IN    Anywhere (v6)\n", UFW_HEAD, "ok"},
      {"4000:6000/tcp              ALLOW IN    Anywhere\n", UFW_HEAD, "ok"},
      {"80,443,5000/tcp            ALLOW IN    Anywhere\n", UFW_HEAD, "ok"},
      {"Anywhere                   ALLOW IN    192.168.1.0/24\n", UFW_HEAD, "ok"},
      {"5000/udp                   ALLOW IN    Anywhere\n", UFW_HEAD, "gesperrt"},
      {"50000/tcp                  ALLOW IN    Anywhere\n", UFW_HEAD, "gesperrt"},
      {"5000/tcp                   DENY IN     Anywhere\n5000/tcp                   ALLOW IN    Anywhere\n", UFW_HEAD,
       "gesperrt"},
      {"OpenSSH                    ALLOW IN    Anywhere\n", UFW_HEAD, "gesperrt"},
      {"", "Status: active\nDefault: allow (incoming), allow (outgoing)\n\nTo  Action  From\n--  ------  ----\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(hf::detail::_ufw_state(c.head + c.rules), c.state) << c.rules;
}

// An input chain filters if its policy is drop or if a general reject follows its accepts.
// Dropping invalid packets alone does not count, so that row is "aus". The port is open if an
// accept covers it by number, by range or by source address without a port. A rule for udp, or one
// that names the port but drops it, leaves it closed, and a nat chain is not looked at.
TEST(NftListing, FilteringChainsAndTheirAccepts) {
  struct Case {
    std::string ruleset;
    const char* state;
  } cases[] = {
      {nft_input("drop", "\t\ttcp dport 4000-6000 accept\n"), "ok"},
      {nft_input("drop", "\t\tip saddr 192.168.1.0/24 accept\n"), "ok"},
      {nft_input("drop", "\t\tudp dport 5000 accept\n"), "gesperrt"},
      {nft_input("drop", "\t\ttcp dport 5000 counter packets 0 bytes 0 drop\n"), "gesperrt"},
      {nft_input("accept", "\t\tct state invalid drop\n"), "aus"},
      {nft_input("accept", "\t\ttcp dport 22 accept\n\t\treject with icmpx type port-unreachable\n"), "gesperrt"},
      {"table ip nat {\n\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n\t}\n}\n",
       "aus"},
      {"", "aus"},
  };
  for (const auto& c : cases) EXPECT_EQ(hf::detail::_nft_reading(c.ruleset).state, c.state) << c.ruleset;

  // The reading also returns where the filtering chain was found, so the command works with tables
  // and chains that don't have the usual names.
  const auto named = hf::detail::_nft_reading(
      "table ip firewall {\n\tchain eingang {\n\t\ttype filter hook input priority 0; policy drop;\n\t}\n}\n");
  EXPECT_EQ(named.state, "gesperrt");
  EXPECT_EQ(hf::nftables_command(named.family, named.table, named.chain, "10.0.0.0/8"),
            "sudo nft insert rule ip firewall eingang ip saddr 10.0.0.0/8 tcp dport 5000 accept");
}

// Without a known network the commands leave out the source, which opens the port to each sender.
// For firewalld the argument is the zone, and an empty one omits the --zone option.
TEST(HostFirewallCommands, WithoutKnownHomeNetwork) {
  EXPECT_EQ(hf::ufw_command(""), "sudo ufw allow 5000/tcp");
  EXPECT_EQ(hf::nftables_command("inet", "filter", "input", ""),
            "sudo nft insert rule inet filter input tcp dport 5000 accept");
  EXPECT_EQ(hf::firewalld_command(""),
            "sudo firewall-cmd --permanent --add-port=5000/tcp && sudo firewall-cmd --reload");
}

TEST(HostFirewallTools, RunWithoutShellAndTellAMissingTool) {
  // The probe depends on this difference: a program that can't be found is not started, while
  // "false" is started and ends with code 1.
  EXPECT_FALSE(hf::detail::_run_tool({"norvelka-kein-solches-programm"}, std::chrono::milliseconds(2000)).started);
  const hf::ToolResult no = hf::detail::_run_tool({"false"}, std::chrono::milliseconds(2000));
  EXPECT_TRUE(no.started);
  EXPECT_EQ(no.exit_code, 1);
  // The loopback address belongs to an interface of the machine, so its network is found. The
  // second one comes from a range reserved for documentation, which no interface should have.
  EXPECT_EQ(hf::network_of("127.0.0.1"), std::optional<std::string>("127.0.0.0/8"));
  EXPECT_EQ(hf::network_of("203.0.113.77"), std::nullopt) << "no interface of this PC";
}

// The values are given in field order, firewall before state, whereas the JSON puts state first;
// comparing the text fixes that order.
TEST(HostFirewallStatus, JsonForm) {
  const hf::HostStatus s{"ufw", "gesperrt", "Satz.", "sudo ufw allow 5000/tcp"};
  EXPECT_EQ(s.to_json().dump(),
            R"({"state":"gesperrt","firewall":"ufw","message":"Satz.","command":"sudo ufw allow 5000/tcp"})");
}

}  // namespace
