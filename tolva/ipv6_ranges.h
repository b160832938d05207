// tolva/ipv6_ranges.h: which IPv6 addresses may be published in an AAAA
// record: the one table of them, used by every source of an IPv6 address.
// Constants and pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>

#include "tolva/address.h"

namespace tolva {

// The addresses whose first `Length` bits are those of `Prefix`.
struct Ipv6Range {
  std::array<uint8_t, 16> Prefix;
  int Length;
  bool Contains(const IpAddress& address) const;
};

// The global unicast space; nothing outside it (loopback, link-local,
// unique-local, multicast, IPv4-mapped) is routed to one machine.
inline constexpr Ipv6Range GlobalUnicast = {{0x20}, 3};

// The blocks inside it that IANA's special-purpose registry marks as not
// globally reachable, or as transition mechanisms whose addresses stand for
// another one and must not be published.
inline constexpr std::array<Ipv6Range, 4> RefusedIpv6Ranges = {{
    {{0x20, 0x01, 0x00, 0x00}, 23},  // IETF protocol assignments: Teredo, benchmarking, ORCHID
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02}, 16},              // 6to4
    {{0x3f, 0xff, 0x00}, 20},        // documentation
}};

// True for an IPv6 address in GlobalUnicast and in none of RefusedIpv6Ranges.
bool IsPublishableIpv6(const IpAddress& address);

}  // namespace tolva
