// fuzz/netlink_fuzz.cpp: the kernel's netlink messages about addresses and
// links, fed any bytes, and the choice of the address to publish among what
// they hold.
// Property: the reading never reads past the bytes (the sanitizers watch);
// an address it reads has the size of its family; the choice, for either
// family, is one of the addresses read and never one it should refuse, or a
// reason that is not empty.
#include <linux/if_addr.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tolva/address_choice.h"
#include "tolva/ipv4_ranges.h"
#include "tolva/ipv6_ranges.h"
#include "tolva/netlink_message.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "netlink_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tolva::Result<tolva::NetlinkReply> reply = tolva::ParseNetlinkReply(bytes);
  if (reply.Err) {
    check(!reply.Err.Message().empty(), "an error without a message");
    return 0;
  }
  for (const bool v6 : {false, true}) {
    tolva::InterfaceState state{true, true, {}};
    for (const tolva::InterfaceAddress& a : reply.Value.Addresses) {
      if (a.Address.V6 == v6) state.Addresses.push_back(a);
    }
    const tolva::Result<std::string> chosen =
        tolva::ChooseInterfaceAddress(state, v6 ? tolva::IpFamily::V6 : tolva::IpFamily::V4);
    if (chosen.Err) {
      check(!chosen.Err.Message().empty(), "no address and no reason");
      continue;
    }
    // Several entries may spell one address; one of them must qualify.
    bool qualifies = false;
    for (const tolva::InterfaceAddress& a : state.Addresses) {
      if (tolva::CanonicalText(a.Address) != chosen.Value) continue;
      qualifies = qualifies || (v6 ? tolva::IsPublishableIpv6(a.Address) &&
                                         !(a.Flags & (IFA_F_TEMPORARY | IFA_F_DEPRECATED |
                                                      IFA_F_TENTATIVE | IFA_F_DADFAILED))
                                   : !tolva::NonPublicIpv4Block(a.Address));
    }
    check(qualifies, "an address that the messages do not hold, or one to refuse");
  }
  return 0;
}
