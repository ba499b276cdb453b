/*
 * Reads and repairs the inbound Windows firewall rule for one executable by building PowerShell
 * scripts, running them and judging what comes back. status sends the status script through
 * run_with and hands its output to status_from_output, which reduces the JSON to one state word
 * and the list of public networks. repair wraps the encoded rule script in a second script that
 * asks for elevation, maps the exit code to a message, and then calls status again, so success is
 * reported only when a fresh reading says "ok". Nothing is kept between calls.
 */
#include "platform/firewall.h"

#include <openssl/evp.h>

#include "support/encoding.h"
#include "support/process.h"
#include "support/text.h"

namespace platform::firewall {
using detail::_ps_quote;
using detail::_run_ps;

namespace {

using Json = support::json::Value;
using support::json::truthy;

// A member that may be missing, null, empty, one object or a list, as a list.
std::vector<Json> as_list(const Json& object, const char* name) {
  std::vector<Json> out;
  const auto it = object.find(name);
  if (it == object.end() || !truthy(*it)) return out;
  if (it->is_array()) {
    // Copies each item, so the result does not depend on the parsed document staying alive.
    for (const auto& item : *it) out.push_back(item);
  } else {
    out.push_back(*it);
  }
  return out;
}

// A text member; the empty text when missing, null or not text.
std::string text_member(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Json FirewallStatus::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["public"] = is_public;
  // An absent list means the networks are not known, while an empty list means they were read and
  // none is public. The two must stay distinguishable in the JSON.
  if (public_networks) {
    Json list = Json::array();
    for (const auto& name : *public_networks) list.push_back(name);
    out["public_networks"] = std::move(list);
  }
  return out;
}

FirewallStatus unknown_status() {
  return FirewallStatus{"unbekannt", false, std::nullopt};
}

namespace detail {
// Doubling is the only escape a single-quoted PowerShell literal needs, as $ and backticks are
// plain text inside it. O'Neil becomes 'O''Neil'.
std::string _ps_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}
}  // namespace detail

std::string encode_command(std::string_view script) {
  std::string utf16;
  // Enough for valid UTF-8, where no byte yields more than one two-byte unit.
  utf16.reserve(script.size() * 2);
  // Low byte first, which makes the text little-endian whatever the byte order of the machine.
  auto unit = [&utf16](char16_t u) {
    utf16 += static_cast<char>(u & 0xFF);
    utf16 += static_cast<char>(u >> 8);
  };
  std::size_t pos = 0;
  while (pos < script.size()) {
    // The loop relies on this call moving pos forward; an undecodable sequence becomes U+FFFD
    // instead of ending the script early.
    char32_t cp = support::encoding::next_code_point(script, pos);
    if (cp == support::encoding::invalid_code_point) cp = U'\uFFFD';
    // Code points above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 after the subtraction,
    // which gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  // Base64 writes four characters for every three bytes begun, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra byte. The script "A" is two bytes, so five are reserved, four
  // are returned as "QQA=", and the resize drops the NUL.
  std::string out(4 * ((utf16.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(utf16.data()), static_cast<int>(utf16.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace detail {
PsResult _run_ps(const std::string& script, std::chrono::seconds timeout) {
  // The console window (NO_WINDOW) only exists on Windows; elsewhere the
  // child simply has no terminal of its own.
  support::process::Options options;
  options.timeout = timeout;
  support::process::Result result;
  try {
    result = support::process::run(
        {POWERSHELL, "-NoProfile", "-NonInteractive", "-EncodedCommand", encode_command(script)}, options);
  } catch (const support::process::StartError& error) {
    // Translated to this namespace's StartError, the type that status and repair catch.
    throw StartError(error.what());
  }
  if (result.timed_out) throw Timeout("PowerShell hat nicht rechtzeitig geantwortet");
  PsResult out;
  // A child ended by a signal has no exit code of its own; -1 matches neither 0 nor
  // EXIT_CANCELLED, so repair takes it as a failure.
  out.exit_code = result.signal != 0 ? -1 : result.exit_code;
  out.out = support::encoding::replace_invalid_utf8(result.out);
  return out;
}
}  // namespace detail

// The JSON keys and the words compared in status_from_output must match this script. Errors are
// silenced because a program without rules is a normal case and should give an empty list, @()
// keeps a single result a list, and the quoted "$(...)" turns enum values into their names instead
// of numbers. The output encoding is set because _run_ps decodes the output as UTF-8.
std::string status_script(std::string_view program_path) {
  std::string script =
      "$ErrorActionPreference = 'SilentlyContinue'\n"
      "$ProgressPreference = 'SilentlyContinue'\n"
      "[Console]::OutputEncoding = [Text.Encoding]::UTF8\n"
      "$p = ";
  script += _ps_quote(program_path);
  script +=
      "\n"
      "$fw = (Get-NetFirewallProfile -Name Private).Enabled\n"
      "$rules = @(Get-NetFirewallApplicationFilter -Program $p | Get-NetFirewallRule |\n"
      "  Where-Object { $_.Direction -eq 'Inbound' -and \"$($_.Enabled)\" -eq 'True' } |\n"
      "  ForEach-Object { @{ action = \"$($_.Action)\"; profile = \"$($_.Profile)\" } })\n"
      "$nets = @(Get-NetConnectionProfile |\n"
      "  ForEach-Object { @{ name = \"$($_.Name)\"; category = \"$($_.NetworkCategory)\" } })\n"
      "@{ firewall = (\"$fw\" -eq 'True'); rules = $rules; networks = $nets } | ConvertTo-Json -Compress -Depth 4\n";
  return script;
}

// Existing inbound rules go first because a Block rule wins over an Allow rule in Windows, so
// adding one beside it would change nothing. Finding no old rule is not an error, whereas a failed
// creation is turned into exit code 1. The script has to run elevated, which elevation_script
// arranges.
std::string rule_script(std::string_view program_path, std::string_view rule_name) {
  std::string script = "\n$p = ";
  script += _ps_quote(program_path);
  script +=
      "\n"
      "Get-NetFirewallApplicationFilter -Program $p -ErrorAction SilentlyContinue |\n"
      "  Get-NetFirewallRule -ErrorAction SilentlyContinue |\n"
      "  Where-Object { $_.Direction -eq 'Inbound' } |\n"
      "  Remove-NetFirewallRule -ErrorAction SilentlyContinue\n"
      "try {\n"
      "  New-NetFirewallRule -DisplayName ";
  script += _ps_quote(rule_name);
  script += " -Direction Inbound -Action Allow -Program $p -Protocol TCP -LocalPort ";
  script += std::to_string(PORT);
  script +=
      " -Profile Private -ErrorAction Stop | Out-Null\n"
      "} catch {\n"
      "  exit 1\n"
      "}\n"
      "exit 0\n";
  return script;
}

// Takes the text made by encode_command, so the rule script passes through the second command line
// without further quoting. -Wait and -PassThru make the elevated process's exit code available,
// and it is handed on as this script's own. A refused prompt makes Start-Process fail, "Stop"
// turns that into an exception, and the catch answers with the value of EXIT_CANCELLED; the two
// numbers must stay equal.
std::string elevation_script(std::string_view encoded_rule_script) {
  std::string script =
      "$ErrorActionPreference = 'Stop'\n"
      "try {\n"
      "  $proc = Start-Process powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle Hidden "
      "-ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand',";
  script += _ps_quote(encoded_rule_script);
  script +=
      "\n"
      "  exit $proc.ExitCode\n"
      "} catch {\n"
      "  exit 1223\n"
      "}\n";
  return script;
}

FirewallStatus status_from_output(std::string_view output) {
  const std::string_view text = support::text::strip(output);
  Json data;
  try {
    data = support::json::parse(text.empty() ? std::string_view("{}") : text);
  } catch (const support::json::ParseError&) {
    return unknown_status();
  }
  // Anything but an object is output of something else.
  if (!data.is_object()) return unknown_status();

  FirewallStatus result;
  // Creates the list even if it stays empty, since from here on the networks count as read.
  result.public_networks.emplace();
  for (const Json& net : as_list(data, "networks")) {
    if (text_member(net, "category") == "Public") result.public_networks->push_back(text_member(net, "name"));
  }
  result.is_public = !result.public_networks->empty();

  bool block = false, allow = false;
  for (const Json& rule : as_list(data, "rules")) {
    const std::string profile = text_member(rule, "profile");
    // Profile may be a combination such as "Domain, Private", hence the substring search; "Any"
    // covers the private profile too. A rule for "Public" alone is ignored.
    const bool relevant = profile.find("Private") != std::string::npos || profile == "Any";
    if (!relevant) continue;
    const std::string action = text_member(rule, "action");
    if (action == "Block") block = true;
    if (action == "Allow") allow = true;
  }
  const auto fw = data.find("firewall");
  // The order is the precedence: a switched-off firewall outranks the rules, and Block outranks
  // Allow as it does in Windows. A missing "firewall" member does not count as off, so "{}" ends
  // as "offen".
  if (fw != data.end() && !truthy(*fw))
    result.state = "aus";
  else if (block)
    result.state = "blockiert";
  else if (allow)
    result.state = "ok";
  else
    result.state = "offen";
  return result;
}

namespace {

// Both status and repair start their scripts here, so a runner set in the options replaces
// PowerShell for either.
PsResult run_with(const Options& options, const std::string& script, std::chrono::seconds timeout) {
  return options.run_ps ? options.run_ps(script, timeout) : _run_ps(script, timeout);
}

}  // namespace

FirewallStatus status(const Options& options) {
  PsResult result;
  try {
    result = run_with(options, status_script(options.program_path), options.status_timeout);
  } catch (const StartError&) {
    return unknown_status();
  } catch (const Timeout&) {
    return unknown_status();
  }
  // The exit code is not looked at; the output alone decides.
  return status_from_output(result.out);
}

std::pair<bool, std::string> repair(const Options& options) {
  // This script gets encoded here for the elevated process, and the elevation script around it is
  // encoded once more by _run_ps.
  const std::string encoded = encode_command(rule_script(options.program_path, options.rule_name));
  PsResult result;
  try {
    result = run_with(options, elevation_script(encoded), options.repair_timeout);
  } catch (const Timeout&) {
    return {false, MSG_TIMEOUT};
  } catch (const StartError&) {
    return {false, MSG_NO_POWERSHELL};
  }
  // Must come before the general test, as the cancelled code is also non-zero.
  if (result.exit_code == EXIT_CANCELLED) return {false, MSG_CANCELLED};
  if (result.exit_code != 0) return {false, MSG_FAILED};
  // An exit code of 0 only says that the rule was created. This second run has its own
  // status_timeout, so a call can last for both timeouts together.
  if (status(options).state != "ok") return {false, MSG_NOT_EFFECTIVE};
  return {true, MSG_OK};
}

}  // namespace platform::firewall
