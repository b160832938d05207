// tolva/ipv4_ranges.h: which IPv4 addresses the internet reaches, the only
// kind an A record of this machine may hold when it is read off an interface.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "tolva/address.h"

namespace tolva {

// The block ("192.168.0.0/16") of the table of addresses that are never
// public (private, shared by a provider's NAT, loopback, link-local,
// documentation, benchmarking, multicast, reserved) that holds `address`; none
// for a public one. `address` is IPv4 (V6 false).
std::optional<std::string_view> NonPublicIpv4Block(const IpAddress& address);

}  // namespace tolva
