#pragma once
// Which network addresses the program may connect to, in one place for every
// outside connection. Two policies:
//
// - public only: hosts named by outside input or on the internet (product
//   images of shop exports, linked legal texts, the printer maker's
//   services): loopback, private, shared, link-local, multicast, reserved and
//   unspecified addresses are refused;
// - home network: the user's own devices (printers): private and public
//   addresses are fine; loopback, link-local, multicast and unspecified
//   addresses are refused.
//
// IPv4 addresses inside IPv6 (mapped, NAT64, 6to4) are judged by the IPv4
// address. Anything but IPv4 and IPv6 is refused.

#include <sys/socket.h>

#include <string>

namespace app::address_check {

enum class Policy { PublicOnly, HomeNetwork };

// Whether a connection to `address` is allowed under `policy`; with
// `allow_loopback` loopback addresses pass too (test servers on this machine).
bool is_allowed(const sockaddr* address, Policy policy, bool allow_loopback = false);

// The numeric text of an IPv4 or IPv6 address ("192.168.1.5", "::1"); empty
// for other families.
std::string numeric_text(const sockaddr* address);

}  // namespace app::address_check
