// tolva/address_choice.h: which of an interface's addresses a record of this
// machine follows, and, when none will do, why.
// IPv4: a public address (NonPublicIpv4Block), the interface's primary
// addresses before its secondary ones, in the kernel's order. IPv6: one that
// may be published (IsPublishableIpv6, as for the IPv6 echo), neither temporary (a privacy address,
// which changes daily and which servers do not listen on) nor deprecated, nor tentative or failed
// in duplicate-address detection; a permanent one before a dynamic one, then the longest preferred
// lifetime, then the lowest address. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolva/error.h"
#include "tolva/ip_family.h"
#include "tolva/netlink_message.h"

namespace tolva {

// What the kernel said about one interface, for one address family.
struct InterfaceState {
  bool Found = false;                       // an interface of that name exists
  bool Up = false;                          // and is up
  std::vector<InterfaceAddress> Addresses;  // its addresses of the family, in the kernel's order
};

// The address to publish, in canonical text; fails, when there is none, with
// the reason as the end of a log line ("没有启用", "没有公网地址：192.168.1.5
// （属于192.168.0.0/16）"), naming at most four of the addresses refused.
Result<std::string> ChooseInterfaceAddress(const InterfaceState& state, IpFamily family);

// Why `address`, of `family`, may not be published, in the words of the
// reason ("属于192.168.0.0/16", "临时地址"); none when it may.
std::optional<std::string> AddressRefusal(const InterfaceAddress& address, IpFamily family);

}  // namespace tolva
