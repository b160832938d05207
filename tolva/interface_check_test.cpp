/*
 * Drives CheckInterface through a table of hand-built reads, from a public IPv4 address beside a
 * private one to a read that failed, and compares every finding line and the returned choice.
 * upWith builds an interface that is found and up, with the given addresses.
 */
#include "tolva/interface_check.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>

#include <string>
#include <vector>

namespace tolva {
namespace {

// One address for the fake interface, with no flags and a preferred lifetime of ForeverSeconds
// unless the case says otherwise.
struct Entry {
  const char* Text;
  uint32_t Flags = 0;
  uint32_t Preferred = ForeverSeconds;
};

Result<InterfaceState> upWith(const std::vector<Entry>& entries) {
  // The state starts found, up and with no addresses; every address then gets the same index 2.
  InterfaceState state{true, true, {}};
  for (const Entry& e : entries) {
    InterfaceAddress a;
    a.Index = 2;
    // Text that does not parse becomes a default address rather than stopping the helper.
    a.Address = ParseIpAddress(e.Text).value_or(IpAddress{});
    a.Flags = e.Flags;
    a.PreferredSeconds = e.Preferred;
    state.Addresses.push_back(a);
  }
  return {state, Error()};
}

TEST(InterfaceCheck, ListsEachAddressAndSaysWhichIsChosenOrWhyNone) {
  struct Case {
    const char* what;
    IpFamily family;
    Result<InterfaceState> read;
    std::vector<std::string> want;  // the findings' lines
    const char* chosen;             // null: none
  };
  // Each want lists the lines in order: one per address that is listed, then the ok or error line.
  // In the third case the temporary address is refused, leaving 2 publishable, and the permanent
  // ::3 is chosen over ::2, which is preferred for only 3600 s more; the down case still carries
  // an address, to show that it is not listed.
  const Case cases[] = {
      {"a public address beside a private one",
       IpFamily::V4,
       upWith({{"192.168.1.5"}, {"100.128.4.5"}}),
       {"ok: interface \"ppp0\": IPv4 address 192.168.1.5, primary, not taken "
        "(属于192.168.0.0/16)",
        "ok: interface \"ppp0\": IPv4 address 100.128.4.5, primary",
        "ok: interface \"ppp0\": the A records would follow 100.128.4.5, the only one tolva may "
        "publish"},
       "100.128.4.5"},
      {"a secondary one when no primary one is public",
       IpFamily::V4,
       upWith({{"10.0.0.1"}, {"11.0.0.9", IFA_F_SECONDARY}, {"11.0.0.8", IFA_F_SECONDARY}}),
       {"ok: interface \"ppp0\": IPv4 address 10.0.0.1, primary, not taken (属于10.0.0.0/8)",
        "ok: interface \"ppp0\": IPv4 address 11.0.0.9, secondary",
        "ok: interface \"ppp0\": IPv4 address 11.0.0.8, secondary",
        "ok: interface \"ppp0\": the A records would follow 11.0.0.9, the first public "
        "secondary address, since no primary one is public"},
       "11.0.0.9"},
      {"a permanent IPv6 address before a dynamic one and a temporary one",
       IpFamily::V6,
       upWith({{"2400:cb00::1", IFA_F_TEMPORARY, 86000},
               {"2400:cb00::2", 0, 3600},
               {"2400:cb00::3", IFA_F_PERMANENT}}),
       {"ok: interface \"ppp0\": IPv6 address 2400:cb00::1, dynamic, preferred for 86000 s "
        "more, not taken (临时地址)",
        "ok: interface \"ppp0\": IPv6 address 2400:cb00::2, dynamic, preferred for 3600 s more",
        "ok: interface \"ppp0\": IPv6 address 2400:cb00::3, permanent",
        "ok: interface \"ppp0\": the AAAA records would follow 2400:cb00::3, of 2 it may "
        "publish: a permanent one first, then the longest preferred lifetime, then the lowest "
        "address"},
       "2400:cb00::3"},
      {"none that may be published",
       IpFamily::V6,
       upWith({{"fe80::1", IFA_F_PERMANENT}, {"2400:cb00::4", IFA_F_DEPRECATED, 0}}),
       {"ok: interface \"ppp0\": IPv6 address fe80::1, permanent, not taken (不是公网地址)",
        "ok: interface \"ppp0\": IPv6 address 2400:cb00::4, dynamic, preferred for 0 s more, not "
        "taken (已弃用)",
        "error: interface \"ppp0\": none of its IPv6 addresses may be published: tolva logs "
        "\"IPv6网卡：ppp0，没有公网地址：fe80::1（不是公网地址）、2400:cb00::4（已弃用）\" and "
        "leaves the AAAA records alone, without a request"},
       nullptr},
      {"no address of the family",
       IpFamily::V4,
       upWith({}),
       {"error: interface \"ppp0\": no IPv4 address: tolva logs \"IPv4网卡：ppp0，没有IPv4地址\" "
        "and leaves the A records alone, without a request"},
       nullptr},
      {"no such interface",
       IpFamily::V4,
       {InterfaceState{}, Error()},
       {"error: interface \"ppp0\": no such interface: tolva logs \"IPv4网卡：ppp0，不存在\" and "
        "leaves the A records alone, without a request"},
       nullptr},
      {"down, its addresses not listed",
       IpFamily::V4,
       {InterfaceState{true, false, upWith({{"100.128.4.5"}}).Value.Addresses}, Error()},
       {"error: interface \"ppp0\": down: tolva logs \"IPv4网卡：ppp0，没有启用\" and leaves the A "
        "records alone, without a request"},
       nullptr},
      {"the kernel not asked",
       IpFamily::V6,
       {{}, Error::Fail("netlink socket: Permission denied")},
       {"error: interface \"ppp0\": cannot be read (netlink socket: Permission denied): tolva "
        "logs \"IPv6网卡：ppp0，读不出地址（netlink socket: Permission denied）\" and leaves the "
        "AAAA records alone, without a request"},
       nullptr},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failed expectation with the case's description.
    SCOPED_TRACE(c.what);
    std::vector<Finding> out;
    // Every case uses the name ppp0, which the expected lines quote.
    const std::optional<std::string> chosen = CheckInterface("ppp0", c.family, c.read, out);
    std::vector<std::string> got;
    for (const Finding& f : out) {
      got.push_back(FindingLine(f));
      // Drops the last character of each line, which the expected strings leave out.
      got.back().pop_back();
    }
    EXPECT_EQ(got, c.want);
    // An absent choice maps to "none" on both sides, so a null chosen still compares as a string.
    EXPECT_EQ(chosen.value_or("none"), c.chosen ? c.chosen : "none");
  }
}

}  // namespace
}  // namespace tolva
