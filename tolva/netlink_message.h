// tolva/netlink_message.h: what the kernel's routing netlink socket says about
// interfaces and their addresses, read from the bytes of its messages.
// The bytes come from the kernel, but every length in them is checked before
// anything is read, and nothing is read through a cast pointer, so any bytes
// at all give either the messages they hold or an error. The same layout is
// written for requests. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/address.h"
#include "tolva/error.h"

namespace tolva {

// The kernel's value for a lifetime that never ends.
inline constexpr uint32_t ForeverSeconds = 0xFFFFFFFF;

// One address of an interface, from RTM_NEWADDR (or RTM_DELADDR: Removed).
struct InterfaceAddress {
  uint32_t Index = 0;  // the interface's index
  // The machine's own end: IFA_LOCAL where the kernel gives one (on a
  // point-to-point link IFA_ADDRESS is the far end), else IFA_ADDRESS.
  IpAddress Address;
  uint32_t Flags = 0;                          // IFA_F_*, the 32 bits of IFA_FLAGS where given
  uint32_t PreferredSeconds = ForeverSeconds;  // left of the preferred lifetime
  std::string Label;                           // IPv4: the interface's name or an alias's label
  bool Removed = false;
};

// One interface, from RTM_NEWLINK.
struct InterfaceLink {
  uint32_t Index = 0;
  uint32_t Flags = 0;  // IFF_*
  std::string Name;
};

// What one read from the socket held, in the order the kernel sent it.
// Messages of other kinds and addresses of other families are left out.
struct NetlinkReply {
  std::vector<InterfaceAddress> Addresses;
  std::vector<InterfaceLink> Links;
  bool Done = false;          // the end of a dump (NLMSG_DONE)
  bool Acknowledged = false;  // an NLMSG_ERROR came; ErrorNumber says which
  int ErrorNumber = 0;        // its errno; 0 for a plain acknowledgement
};

// The messages in `bytes`; fails when a length in them runs past its message
// or the buffer, or an address attribute has the wrong size for its family.
Result<NetlinkReply> ParseNetlinkReply(std::string_view bytes);

// A request for one interface by name (RTM_GETLINK with IFLA_IFNAME), and
// for a dump of every address of `family` (AF_INET or AF_INET6), with the
// sequence number `sequence`.
std::string LinkRequest(std::string_view name, uint32_t sequence);
std::string AddressDumpRequest(int family, uint32_t sequence);

}  // namespace tolva
