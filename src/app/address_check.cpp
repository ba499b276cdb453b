/*
 * Judges a socket address by its bits alone, without any lookup or state. is_allowed picks the
 * check by address family, and IPv6 forms that carry an IPv4 address are handed to the IPv4 check,
 * so both spellings get the same range rules. In both checks the ranges refused under either
 * policy come before the early return for HomeNetwork, and those refused only under PublicOnly
 * come after it.
 */
#include "app/address_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace app::address_check {

namespace {

struct V4 {
  std::uint32_t a;
  bool in(std::uint32_t net, int bits) const {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  }
};

// IPv4 address in host order.
bool ipv4_allowed(std::uint32_t address, Policy policy, bool allow_loopback) {
  const V4 v{address};
  if (v.in(0x7F000000, 8)) return allow_loopback;  // 127.0.0.0/8 loopback
  // Never a peer under either policy.
  if (v.in(0x00000000, 8)        // "this network"; 0.0.0.0 reaches this machine
      || v.in(0xA9FE0000, 16)    // 169.254.0.0/16 link-local
      || v.in(0xE0000000, 4)) {  // 224.0.0.0/4 multicast
    return false;
  }
  if (policy == Policy::HomeNetwork) return true;
  return !(v.in(0x0A000000, 8)       // 10.0.0.0/8 private
           || v.in(0x64400000, 10)   // 100.64.0.0/10 shared (carrier-grade NAT)
           || v.in(0xAC100000, 12)   // 172.16.0.0/12 private
           || v.in(0xC0A80000, 16)   // 192.168.0.0/16 private
           || v.in(0xF0000000, 4));  // 240.0.0.0/4 reserved, broadcast
}

// Reads four bytes in network order. They are widened before shifting, since a byte of 128 or more
// shifted by 24 would overflow a signed int.
std::uint32_t ipv4_at(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool ipv6_allowed(const unsigned char* b, Policy policy, bool allow_loopback) {
  static const unsigned char zeros[12] = {};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char nat64[12] = {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // Both prefixes are 96 bits long, so the IPv4 address is in the last four bytes.
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) {
    return ipv4_allowed(ipv4_at(b + 12), policy, allow_loopback);
  }
  if (std::memcmp(b, zeros, 12) == 0) {
    // ::1 is loopback; :: and the old IPv4-compatible form reach no peer.
    const bool loopback = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    return loopback && allow_loopback;
  }
  // Here the IPv4 address follows the prefix: 2002:c0a8:0105:: carries 192.168.1.5. Loopback
  // inside it is refused even with allow_loopback.
  if (b[0] == 0x20 && b[1] == 0x02) return ipv4_allowed(ipv4_at(b + 2), policy, false);  // 6to4
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;                               // fe80::/10 link-local
  if (b[0] == 0xFF) return false;                                                        // ff00::/8 multicast
  if (policy == Policy::HomeNetwork) return true;
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7 unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // fec0::/10 site-local
  return true;
}

}  // namespace

bool is_allowed(const sockaddr* address, Policy policy, bool allow_loopback) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    // The address is stored in network order, while ipv4_allowed compares in host order.
    return ipv4_allowed(ntohl(in4->sin_addr.s_addr), policy, allow_loopback);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return ipv6_allowed(in6->sin6_addr.s6_addr, policy, allow_loopback);
  }
  return false;
}

std::string numeric_text(const sockaddr* address) {
  // Sized for the longest IPv6 text, which also fits IPv4.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (!address) return {};
  if (address->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &in4->sin_addr, buffer, sizeof buffer)) return buffer;
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buffer, sizeof buffer)) return buffer;
  }
  return {};
}

}  // namespace app::address_check
