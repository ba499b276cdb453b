// The firewall rule: quoting and encoding of the scripts, the state table, and
// the whole runs against a stand-in `powershell.exe` on PATH that records
// what it got and prints canned answers, exits with a given code or sleeps
// past the time-out.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/temp_dir.h"
#include "platform/firewall.h"

namespace {

using namespace test_common;
namespace fw = platform::firewall;

// In a single-quoted PowerShell string the apostrophe is the one character that needs care, and it
// is doubled. Dollar signs, double quotes, backticks and backslashes stay as they are, so nothing
// in a path gets expanded.
TEST(FirewallScripts, PsQuote) {
  EXPECT_EQ(fw::detail::_ps_quote("abc"), "'abc'");
  EXPECT_EQ(fw::detail::_ps_quote(""), "''");
  EXPECT_EQ(fw::detail::_ps_quote("O'Brien's"), "'O''Brien''s'");
  EXPECT_EQ(fw::detail::_ps_quote("C:\\Program Files\\$env:x\\\"a\"`b"), "'C:\\Program Files\\$env:x\\\"a\"`b'");
}

// PowerShell's -EncodedCommand expects base64 of UTF-16LE. "A" is the bytes 41 00 and gives
// "QQA=". The longer text covers one-unit characters beyond ASCII and an emoji, which needs a
// surrogate pair.
TEST(FirewallScripts, EncodeCommandIsBase64OfUtf16Le) {
  EXPECT_EQ(fw::encode_command(""), "");
  EXPECT_EQ(fw::encode_command("A"), "QQA=");
  // The base64 of the text's UTF-16LE bytes, worked out apart from this code.
  EXPECT_EQ(fw::encode_command("$p = 'ü€😀'"), "JABwACAAPQAgACcA/ACsID3YAN4nAA==");
}

// The path contains an apostrophe and a dollar sign, the characters most likely to break a script.
// Only the apostrophe changes, and the path is assigned to $p once.
TEST(FirewallScripts, ScriptsNameTheProgramLiterally) {
  const std::string path = "C:\\Users\\O'Neil\\$Apps\\Norvelka.exe";
  const std::string quoted = "'C:\\Users\\O''Neil\\$Apps\\Norvelka.exe'";
  const std::string status = fw::status_script(path);
  EXPECT_NE(status.find("$p = " + quoted + "\n"), std::string::npos);
  EXPECT_NE(status.find("Get-NetFirewallProfile -Name Private"), std::string::npos);
  EXPECT_NE(status.find("ConvertTo-Json -Compress -Depth 4"), std::string::npos);

  const std::string rule = fw::rule_script(path, "Norvelka - Heimnetz");
  // rfind with position 0 tests for a prefix: the assignment has to open the script, since the
  // later commands use $p.
  EXPECT_EQ(rule.rfind("\n$p = " + quoted + "\n", 0), 0u);
  EXPECT_NE(rule.find("Remove-NetFirewallRule"), std::string::npos);
  // Removing has to come before creating, or the removal could take away the new rule as well. If
  // the creation were missing, find would return npos and this comparison would still hold; the
  // next check covers that case.
  EXPECT_LT(rule.find("Remove-NetFirewallRule"), rule.find("New-NetFirewallRule"));
  EXPECT_NE(rule.find("New-NetFirewallRule -DisplayName 'Norvelka - Heimnetz' -Direction Inbound -Action Allow "
                      "-Program $p -Protocol TCP -LocalPort 5000 -Profile Private -ErrorAction Stop | Out-Null"),
            std::string::npos);

  // Takes a script that is already encoded and passes it as the last argument of the elevated
  // process. Base64 contains no apostrophe, so it can stand between quotes unchanged.
  const std::string elevation = fw::elevation_script("QQA=");
  EXPECT_NE(elevation.find("Start-Process powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle Hidden "
                           "-ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','QQA='"),
            std::string::npos);
  // The exit code that stands for a refused prompt; repair gives it a message of its own.
  EXPECT_NE(elevation.find("exit 1223"), std::string::npos);
}

// ---- the state table ----

struct StateCase {
  const char* name;
  // Only a pointer is kept, so the text has to live elsewhere for as long as the tests run.
  const char* output;
  const char* state;
  bool is_public;
  // Expected names; not compared when the state is "unbekannt", because then there must be no list
  // at all.
  std::vector<std::string> public_networks;
};

class StateTable : public ::testing::TestWithParam<StateCase> {};

// Separates "no public networks" from "not known": a readable output gives a list, even if it is
// empty, while an unreadable one gives no list.
TEST_P(StateTable, FromOutput) {
  const StateCase& c = GetParam();
  const fw::FirewallStatus status = fw::status_from_output(c.output);
  EXPECT_EQ(status.state, c.state);
  EXPECT_EQ(status.is_public, c.is_public);
  if (std::string(c.state) == "unbekannt") {
    EXPECT_FALSE(status.public_networks.has_value());
  } else {
    ASSERT_TRUE(status.public_networks.has_value());
    EXPECT_EQ(*status.public_networks, c.public_networks);
  }
}

// One rule as a bare JSON object, so that tests can use it with or without the brackets of a list.
const char* const PRIVATE_ALLOW = R"({"action": "Allow", "profile": "Private"})";

// Builds an answer in the shape of the status script's output, with the line break of Windows. The
// arguments are inserted as raw JSON, so "null" or a single object can be passed as well as a
// list. Inside this function the parameter fw hides the namespace alias of the same name.
std::string output(const std::string& rules, const std::string& networks = "[]", const std::string& fw = "true") {
  return "{\"firewall\": " + fw + ", \"rules\": " + rules + ", \"networks\": " + networks + "}\r\n";
}

// The strings must outlive the table.
const std::string O_ALLOW_PRIVATE = output(std::string("[") + PRIVATE_ALLOW + "]");
const std::string O_ALLOW_PUBLIC = output(R"([{"action": "Allow", "profile": "Public"}])");
const std::string O_ALLOW_ANY = output(R"([{"action": "Allow", "profile": "Any"}])");
// Several profiles arrive as one text separated by commas; it is enough that Private is among
// them.
const std::string O_ALLOW_DOMAIN_PRIVATE = output(R"([{"action": "Allow", "profile": "Domain, Private"}])");
const std::string O_LOWER_PRIVATE = output(R"([{"action": "Allow", "profile": "private"}])");
// The blocking rule comes second, so a reader that stopped at the first match would wrongly report
// "ok".
const std::string O_BLOCK_WINS =
    output(std::string("[") + PRIVATE_ALLOW + R"(, {"action": "Block", "profile": "Domain, Private"}])");
// A block for Public leaves Private alone, hence "ok".
const std::string O_BLOCK_PUBLIC =
    output(std::string("[") + PRIVATE_ALLOW + R"(, {"action": "Block", "profile": "Public"}])");
// A switched-off firewall is reported as "aus" even though a fitting rule exists.
const std::string O_OFF = output(std::string("[") + PRIVATE_ALLOW + "]", "[]", "false");
// ConvertTo-Json can write a single item as a bare object instead of a list, so the reader has to
// take an object as a list of one.
const std::string O_SINGLE = output(PRIVATE_ALLOW);
// Only the category Public counts, not DomainAuthenticated or Private. The public network without
// a name is kept as an empty text, so the number of networks stays right.
const std::string O_NETWORKS = output(
    "[]",
    R"([{"name": "Café", "category": "Public"}, {"category": "Public"}, {"name": "Firma", "category": "DomainAuthenticated"}, {"name": "Zuhause", "category": "Private"}])");
// Rules given as null count as no rules, here together with a single network object.
const std::string O_SINGLE_NET = output("null", R"({"name": "Hotspot", "category": "Public"})");
const std::string O_NO_PROFILE = output(R"([{"action": "Allow"}])");
const std::string O_BLOCK_LOWER = output(R"([{"action": "block", "profile": "Private"}])");

// "offen" means that nothing blocks but no rule allows the Private profile either. Empty output
// and an empty object end there too, as an answer without rules. Broken JSON, plain text or a list
// at the top level give "unbekannt". Where the firewall member is missing, the firewall counts as
// on, so the block is still reported.
INSTANTIATE_TEST_SUITE_P(
    Outputs, StateTable,
    ::testing::Values(
        StateCase{"AllowPrivate", O_ALLOW_PRIVATE.c_str(), "ok", false, {}},
        StateCase{"AllowPublicOnly", O_ALLOW_PUBLIC.c_str(), "offen", false, {}},
        StateCase{"AllowAny", O_ALLOW_ANY.c_str(), "ok", false, {}},
        StateCase{"AllowSeveralProfiles", O_ALLOW_DOMAIN_PRIVATE.c_str(), "ok", false, {}},
        StateCase{"ProfileCaseMatters", O_LOWER_PRIVATE.c_str(), "offen", false, {}},
        StateCase{"BlockWinsOverAllow", O_BLOCK_WINS.c_str(), "blockiert", false, {}},
        StateCase{"BlockForPublicOnly", O_BLOCK_PUBLIC.c_str(), "ok", false, {}},
        StateCase{"ActionCaseMatters", O_BLOCK_LOWER.c_str(), "offen", false, {}},
        StateCase{"FirewallOff", O_OFF.c_str(), "aus", false, {}},
        StateCase{"SingleRuleObject", O_SINGLE.c_str(), "ok", false, {}},
        StateCase{"RuleWithoutProfile", O_NO_PROFILE.c_str(), "offen", false, {}},
        StateCase{"PublicNetworks", O_NETWORKS.c_str(), "offen", true, {"Café", ""}},
        StateCase{"SingleNetworkObject", O_SINGLE_NET.c_str(), "offen", true, {"Hotspot"}},
        StateCase{
            "FirewallMemberMissing", R"({"rules": [{"action": "Block", "profile": "Any"}]})", "blockiert", false, {}},
        StateCase{"EmptyOutput", "", "offen", false, {}}, StateCase{"OnlyLineBreak", "\r\n", "offen", false, {}},
        StateCase{"EmptyObject", "{}", "offen", false, {}},
        StateCase{"NotJson", "Get-NetFirewallProfile : Der Begriff wurde nicht erkannt", "unbekannt", false, {}},
        StateCase{"JsonList", "[]", "unbekannt", false, {}},
        StateCase{"HalfJson", "{\"firewall\": tr", "unbekannt", false, {}}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

// For an unknown status the member public_networks is left out instead of written as an empty
// list. Characters beyond ASCII are written as escapes.
TEST(FirewallStatusRecord, JsonForm) {
  EXPECT_EQ(support::json::dumps(fw::unknown_status().to_json()), R"({"state": "unbekannt", "public": false})");
  const fw::FirewallStatus status{"offen", true, std::vector<std::string>{"Café"}};
  EXPECT_EQ(support::json::dumps(status.to_json()),
            R"({"state": "offen", "public": true, "public_networks": ["Caf\u00e9"]})");
}

// ---- whole runs with a stand-in PowerShell ----

const char* const FAKE_POWERSHELL = R"SH(#!/bin/sh
# Stand-in for powershell.exe: keeps its arguments and the decoded script,
# then answers as the files in $FAKE_PS_DIR say.
d="$FAKE_PS_DIR"
n=$(ls "$d" | grep -c '^args-')
n=$((n + 1))
printf '%s\n' "$@" > "$d/args-$n"
printf '%s' "$4" | base64 -d | iconv -f UTF-16LE -t UTF-8 > "$d/script-$n"
if grep -q 'Start-Process' "$d/script-$n"; then kind=elevate; else kind=status; fi
if [ -f "$d/$kind.sleep" ]; then sleep "$(cat "$d/$kind.sleep")"; fi
if [ -f "$d/$kind.out" ]; then cat "$d/$kind.out"; fi
if [ -f "$d/$kind.exit" ]; then exit "$(cat "$d/$kind.exit")"; fi
exit 0
)SH";

// Runs the firewall code against the script above. Each start numbers itself by the args files
// already in the state folder, so args(1) and script(1) belong to the first start. Which answer it
// gives depends on the decoded script: "elevate" if it contains Start-Process, "status" otherwise.
class FakePowerShell : public ::testing::Test {
 protected:
  fs::path dir, bin, state;
  std::string old_path;
  fw::Options options;

  void SetUp() override {
    dir = make_temp_dir("lock-fw");
    bin = dir / "bin";
    state = dir / "state";
    fs::create_directories(bin);
    fs::create_directories(state);
    write_file(bin / "powershell.exe", FAKE_POWERSHELL);
    ::chmod((bin / "powershell.exe").c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("FAKE_PS_DIR", state.c_str(), 1);
    // A blank and an apostrophe in the path take the quoting through a whole run.
    options.program_path = "C:\\Program Files\\O'Brien\\Norvelka.exe";
    options.rule_name = "Norvelka - Heimnetz";
    options.status_timeout = std::chrono::seconds(5);
    options.repair_timeout = std::chrono::seconds(5);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("FAKE_PS_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Sets output and exit code for one kind and replaces an earlier answer. A sleep file stays in
  // place, so it can be written before or after.
  void answer(const std::string& kind, const std::string& out, int exit_code = 0) {
    write_file(state / (kind + ".out"), out);
    write_file(state / (kind + ".exit"), std::to_string(exit_code));
  }
  std::string args(int n) const { return read_file(state / ("args-" + std::to_string(n))); }
  std::string script(int n) const { return read_file(state / ("script-" + std::to_string(n))); }
  // Counts the starts that really happened, by the files they left behind.
  int runs() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(state))
      if (entry.path().filename().string().rfind("args-", 0) == 0) ++n;
    return n;
  }
};

TEST_F(FakePowerShell, StatusRunsTheScriptWithExactArguments) {
  answer("status", output(std::string("[") + PRIVATE_ALLOW + "]", R"([{"name": "WLAN Café", "category": "Public"}])"));
  const auto status = fw::status(options);
  EXPECT_EQ(status.state, "ok");
  EXPECT_TRUE(status.is_public);
  EXPECT_EQ(status.public_networks, std::vector<std::string>{"WLAN Café"});

  ASSERT_EQ(runs(), 1);
  const std::string expected_args = "-NoProfile\n-NonInteractive\n-EncodedCommand\n" +
                                    fw::encode_command(fw::status_script(options.program_path)) + "\n";
  EXPECT_EQ(args(1), expected_args);
  // The script was decoded by base64 and iconv, independent of the encoder under test.
  EXPECT_EQ(script(1), fw::status_script(options.program_path));
  EXPECT_NE(script(1).find("$p = 'C:\\Program Files\\O''Brien\\Norvelka.exe'"), std::string::npos);
}

// A failed run gives the unknown status, but a successful one that prints nothing reads as an
// answer without rules or networks.
TEST_F(FakePowerShell, StatusOutputsThatGiveNoState) {
  answer("status", "Das Modul NetSecurity fehlt.\r\n", 1);
  EXPECT_EQ(fw::status(options), fw::unknown_status());

  answer("status", "", 0);
  const auto empty = fw::status(options);
  EXPECT_EQ(empty.state, "offen") << "an output of nothing is no failure";
  EXPECT_EQ(empty.public_networks, std::vector<std::string>{});

  // Bytes that are not UTF-8 are replaced, not refused.
  answer("status", "{\"networks\": [{\"name\": \"Caf\xE9\", \"category\": \"Public\"}]}");
  // The byte E9 would begin a longer UTF-8 sequence, but the quote after it can't continue one.
  // Only that byte is replaced by U+FFFD; the quote survives and the JSON can still be read.
  const auto replaced = fw::status(options);
  EXPECT_EQ(replaced.state, "offen");
  EXPECT_EQ(replaced.public_networks, std::vector<std::string>{"Caf\uFFFD"});
}

// The prepared answer would give "ok". With a sleep of 30 seconds against a limit of one, it must
// not be used.
TEST_F(FakePowerShell, StatusTimeOutGivesUnknown) {
  answer("status", output(std::string("[") + PRIVATE_ALLOW + "]"));
  write_file(state / "status.sleep", "30");
  options.status_timeout = std::chrono::seconds(1);
  EXPECT_EQ(fw::status(options), fw::unknown_status());
}

// The same cause shows in two ways: status falls back to unknown, while repair tells the user that
// PowerShell could not be started.
TEST_F(FakePowerShell, WithoutPowerShell) {
  ::setenv("PATH", state.c_str(), 1);  // a folder without the program
  EXPECT_EQ(fw::status(options), fw::unknown_status());
  EXPECT_EQ(fw::repair(options), std::make_pair(false, std::string("PowerShell konnte nicht gestartet werden.")));
}

// Repair runs the elevated script first and believes its success only after a status check, which
// makes two runs. Success needs exit code 0 and the state "ok" afterwards. With any other exit
// code in this table it stops after one run, although the prepared status would look fine.
TEST_F(FakePowerShell, RepairOutcomes) {
  struct Case {
    const char* name;
    int elevate_exit;
    std::string status_out;
    bool ok;
    std::string message;
    int runs;
  };
  const std::string allow = output(std::string("[") + PRIVATE_ALLOW + "]");
  const std::string off = output(std::string("[") + PRIVATE_ALLOW + "]", "[]", "false");
  for (const Case& c :
       {Case{"done", 0, allow, true, fw::MSG_OK, 2}, Case{"firewall off", 0, off, false, fw::MSG_NOT_EFFECTIVE, 2},
        Case{"status unreadable", 0, "kaputt", false, fw::MSG_NOT_EFFECTIVE, 2},
        Case{"creation failed", 1, allow, false, fw::MSG_FAILED, 1},
        Case{"other failure", 2, allow, false, fw::MSG_FAILED, 1}}) {
    // Clears answers and records, so each case counts its runs from one again.
    for (const auto& entry : fs::directory_iterator(state)) fs::remove(entry.path());
    answer("elevate", "", c.elevate_exit);
    answer("status", c.status_out);
    EXPECT_EQ(fw::repair(options), std::make_pair(c.ok, c.message)) << c.name;
    EXPECT_EQ(runs(), c.runs) << c.name;
  }
}

// A process exit status carries 8 bits here, so the refused prompt (1223)
// comes through the runner seam.
TEST_F(FakePowerShell, RepairRefusedPrompt) {
  int runs_seen = 0;
  // Lets the real runner do its work and changes just the exit code of the elevation. Through the
  // shell, 1223 would arrive as 199, its remainder after division by 256, and would look like an
  // ordinary failure.
  options.run_ps = [&](const std::string& script, std::chrono::seconds timeout) {
    ++runs_seen;
    fw::PsResult result = fw::detail::_run_ps(script, timeout);
    if (script.find("Start-Process") != std::string::npos) result.exit_code = fw::EXIT_CANCELLED;
    return result;
  };
  answer("elevate", "", 0);
  answer("status", output(std::string("[") + PRIVATE_ALLOW + "]"));
  EXPECT_EQ(fw::repair(options),
            std::make_pair(false, std::string("Abgebrochen – die Windows-Rückfrage wurde nicht bestätigt.")));
  // One call through the runner and one real start: after a refusal no status is asked, even
  // though an answer lies ready.
  EXPECT_EQ(runs_seen, 1);
  EXPECT_EQ(runs(), 1);
}

// Takes the encoded script out of the elevation script and decodes it, to prove that the elevated
// process gets exactly the rule script for these options.
TEST_F(FakePowerShell, RepairRunsTheRuleScriptElevated) {
  answer("elevate", "", 0);
  answer("status", output(std::string("[") + PRIVATE_ALLOW + "]"));
  fw::repair(options);
  const std::string elevation = script(1);
  const std::string marker = "'-EncodedCommand','";
  const auto start = elevation.find(marker);
  ASSERT_NE(start, std::string::npos) << elevation;
  // Base64 has no apostrophe, so the next one ends the argument.
  const auto end = elevation.find('\'', start + marker.size());
  const std::string encoded = elevation.substr(start + marker.size(), end - start - marker.size());

  // The inner script, decoded as Windows would (UTF-16LE of ASCII text here).
  std::string bytes(encoded.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  ASSERT_GT(n, 0);
  std::string inner;
  // EVP_DecodeBlock counts the padding as zero bytes: "QQA=" gives 41 00 00 and n = 3. Going in
  // pairs and skipping pairs of zeros removes that tail. The low byte alone is the character,
  // which holds for ASCII.
  for (int i = 0; i + 1 < n; i += 2)
    if (bytes[i] != 0 || bytes[i + 1] != 0) inner += bytes[i];
  EXPECT_EQ(inner, fw::rule_script(options.program_path, options.rule_name));
}

TEST_F(FakePowerShell, RepairWithoutAnswerToThePrompt) {
  answer("elevate", "", 0);
  write_file(state / "elevate.sleep", "30");
  options.repair_timeout = std::chrono::seconds(1);
  EXPECT_EQ(fw::repair(options),
            std::make_pair(false, std::string("Keine Antwort auf die Windows-Rückfrage – bitte erneut versuchen.")));
  EXPECT_EQ(runs(), 1) << "no status after a time-out";
}

}  // namespace
