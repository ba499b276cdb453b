/*
 * Finds this PC's address for the home network, stores the sharing switch and guards the actions
 * that only this PC may ask for. The guards trust what the caller passes in (Asker, from_this_pc)
 * and answer with a refusal instead of throwing. The firewall functions share one Options record,
 * whose windows_rule decides between the Windows rule and the host firewall.
 */
#include "app/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/data_folder/choice.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "app/core/version.h"
#include "sql/connection.h"
#include "support/process.h"

namespace app::network {

namespace {

// Closes the socket on every path.
struct Socket {
  int fd = -1;
  // A failed socket() leaves fd at -1 and nothing is closed. A copy would close the same
  // descriptor a second time, so the object must stay a single local.
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool lan_access_enabled(sql::Connection& db) {
  const auto value = db::get_setting(db, LAN_ACCESS_KEY);
  return value && *value == "1";
}

void set_lan_access(sql::Connection& db, bool on) {
  db.transaction([&] { db::set_setting(db, LAN_ACCESS_KEY, on ? "1" : "0"); });
}

std::optional<std::string> lan_ip() {
  Socket sock;
  sock.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock.fd < 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  if (::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr) != 1) return std::nullopt;
  // Connecting a datagram socket sends nothing; it only picks the route.
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  // Only after the connect does the socket have the local address of the chosen route; asked
  // earlier, getsockname would report 0.0.0.0.
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &own.sin_addr, text, sizeof text)) return std::nullopt;
  std::string address = text;
  // The whole 127 block is loopback, so the prefix is tested rather than one address; other
  // devices could not reach it.
  if (address.rfind("127.", 0) == 0) return std::nullopt;
  return address;
}

std::optional<std::string> lan_url_of(const std::optional<std::string>& ip) {
  if (!ip) return std::nullopt;
  return "http://" + *ip + ":" + std::to_string(PORT) + "/";
}

std::optional<std::string> lan_url() {
  return lan_url_of(lan_ip());
}

std::string host_name() {
  // One byte less than the buffer is offered, so the last one stays zero and even a cut name is
  // terminated. On failure the name is empty and the refusal messages show "()".
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool is_local_address(std::string_view remote_addr) {
  for (std::string_view local : LOCAL_ADDRESSES)
    if (remote_addr == local) return true;
  return false;
}

std::string folder_refused_message() {
  return "Ordner lassen sich nur direkt am Server-PC (" + host_name() + ") öffnen.";
}

std::string local_only_message() {
  return "Das geht nur direkt am Server-PC (" + host_name() + ").";
}

support::Outcome<> open_folder_on_server(const std::filesystem::path& folder, const Asker& asker) {
  // The device is checked before the method, so a GET from another device gets the host-name
  // message and not the hint about the button.
  if (!asker.from_this_pc) return support::Outcome<>::refused(folder_refused_message());
  if (!asker.posted) return support::Outcome<>::refused(MSG_FOLDER_NEEDS_POST);
  try {
    // Only StartError becomes a refusal; any other exception of open_folder reaches the caller.
    files::open_folder(folder);
  } catch (const support::process::StartError&) {
    // No file manager opener on this system (a server without a desktop).
    return support::Outcome<>::refused(MSG_FOLDER_UNSUPPORTED);
  }
  return support::Outcome<>::ok({});
}

// This is the default argument of firewall_state and repair_firewall, so it runs anew, lan_ip
// included, for each call without options of its own.
platform::firewall::Options firewall_options() {
  platform::firewall::Options options;
  options.program_path = data_folder::program_exe();
  options.rule_name = std::string(version::APP_NAME) + platform::firewall::RULE_SUFFIX;
  // home_network becomes empty when network_of finds no network for the address, and is left at
  // its default when there is no address.
  if (const auto ip = lan_ip()) options.host.home_network = platform::host_firewall::network_of(*ip).value_or("");
  return options;
}

nlohmann::json firewall_state(sql::Connection& db, const platform::firewall::Options& options) {
  if (!options.windows_rule) {
    platform::host_firewall::HostStatus result;
    result.message = MSG_FIREWALL_LAN_OFF;
    // With sharing on, the probe's result replaces the whole record, the LAN-off message included.
    if (lan_access_enabled(db)) result = platform::host_firewall::probe(options.host);
    return nlohmann::json(result.to_json());
  }
  platform::firewall::FirewallStatus result = platform::firewall::unknown_status();
  if (lan_access_enabled(db)) result = platform::firewall::status(options);
  return nlohmann::json(result.to_json());
}

// The missing Windows rule is checked before the device, so where there is none, another device
// gets the hint and not a refusal.
support::Outcome<std::string> repair_firewall(bool from_this_pc, const platform::firewall::Options& options) {
  using Result = support::Outcome<std::string>;
  // No Windows action where there is no Windows: the section shows the command instead.
  if (!options.windows_rule) return Result::ok(MSG_FIREWALL_NO_REPAIR);
  if (!from_this_pc)
    return Result::refused("Die Windows-Freigabe lässt sich nur direkt am Server-PC (" + host_name() + ") einrichten.");
  auto [ok, message] = platform::firewall::repair(options);
  return ok ? Result::ok(std::move(message)) : Result::refused(std::move(message));
}

}  // namespace app::network
