/*
 * Table-driven tests of NonPublicIpv4Block and ChooseInterfaceAddress. parsed turns text into
 * addresses, and upWith wraps Entry lists into the state of an interface that was found and is up.
 * Each case runs under SCOPED_TRACE, so a failure names the case.
 */
#include "tolva/address_choice.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>

#include <string>
#include <vector>

#include "tolva/ipv4_ranges.h"

namespace tolva {
namespace {

IpAddress parsed(const char* text) {
  const std::optional<IpAddress> a = ParseIpAddress(text);
  // An unparsable text fails the test but yields a zero address, so the case still runs to the
  // end.
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IpAddress{});
}

struct Entry {
  const char* Text;
  uint32_t Flags = 0;
  // Entries that give no lifetime all get ForeverSeconds, so lifetime ties among them and the
  // other rules decide.
  uint32_t Preferred = ForeverSeconds;
};

InterfaceState upWith(const std::vector<Entry>& entries) {
  // Found and Up are both true, so only the address list is under test; the fixed index 2 is not
  // looked at by the choice.
  InterfaceState state{true, true, {}};
  for (const Entry& e : entries) {
    InterfaceAddress a;
    a.Index = 2;
    a.Address = parsed(e.Text);
    a.Flags = e.Flags;
    a.PreferredSeconds = e.Preferred;
    state.Addresses.push_back(a);
  }
  return state;
}

// For each block its first and last addresses must report that block, and the addresses just below
// and just above must not. A nullptr neighbour is skipped.
TEST(Ipv4Ranges, RefusesEachBlockAndNothingJustOutside) {
  struct Case {
    const char *first, *last, *below, *above, *block;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.255.255.255", nullptr, "1.0.0.0", "0.0.0.0/8"},
      {"10.0.0.0", "10.255.255.255", "9.255.255.255", "11.0.0.0", "10.0.0.0/8"},
      {"100.64.0.0", "100.127.255.255", "100.63.255.255", "100.128.0.0", "100.64.0.0/10"},
      {"127.0.0.0", "127.255.255.255", "126.255.255.255", "128.0.0.0", "127.0.0.0/8"},
      {"169.254.0.0", "169.254.255.255", "169.253.255.255", "169.255.0.0", "169.254.0.0/16"},
      {"172.16.0.0", "172.31.255.255", "172.15.255.255", "172.32.0.0", "172.16.0.0/12"},
      {"192.0.0.0", "192.0.0.255", "191.255.255.255", "192.0.1.0", "192.0.0.0/24"},
      {"192.0.2.0", "192.0.2.255", "192.0.1.255", "192.0.3.0", "192.0.2.0/24"},
      {"192.88.99.0", "192.88.99.255", "192.88.98.255", "192.88.100.0", "192.88.99.0/24"},
      {"192.168.0.0", "192.168.255.255", "192.167.255.255", "192.169.0.0", "192.168.0.0/16"},
      {"198.18.0.0", "198.19.255.255", "198.17.255.255", "198.20.0.0", "198.18.0.0/15"},
      {"198.51.100.0", "198.51.100.255", "198.51.99.255", "198.51.101.0", "198.51.100.0/24"},
      {"203.0.113.0", "203.0.113.255", "203.0.112.255", "203.0.114.0", "203.0.113.0/24"},
      {"224.0.0.0", "239.255.255.255", "223.255.255.255", nullptr, "224.0.0.0/4"},
      {"240.0.0.0", "255.255.255.255", nullptr, nullptr, "240.0.0.0/4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(NonPublicIpv4Block(parsed(c.first)).value_or("public"), c.block);
    EXPECT_EQ(NonPublicIpv4Block(parsed(c.last)).value_or("public"), c.block);
    for (const char* outside : {c.below, c.above}) {
      if (outside == nullptr) continue;
      SCOPED_TRACE(outside);
      const std::optional<std::string_view> block = NonPublicIpv4Block(parsed(outside));
      // Just outside one block is either public or the next block over.
      EXPECT_NE(block.value_or("public"), c.block);
    }
  }
  // The loop only proves a neighbour is outside its own block; these three are checked to be
  // public outright.
  EXPECT_FALSE(NonPublicIpv4Block(parsed("100.128.0.0")).has_value());
  EXPECT_FALSE(NonPublicIpv4Block(parsed("223.255.255.255")).has_value());
  EXPECT_FALSE(NonPublicIpv4Block(parsed("11.0.0.0")).has_value());
}

TEST(InterfaceAddressChoice, TakesAPublicIpv4AddressPrimaryFirst) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* want;
  };
  const Case cases[] = {
      {"the one public address", {{"192.168.1.5"}, {"100.128.4.5"}}, "100.128.4.5"},
      {"the first primary one", {{"11.0.0.1"}, {"11.0.1.1"}}, "11.0.0.1"},
      {"a primary one after a secondary one",
       {{"11.0.0.9", IFA_F_SECONDARY}, {"10.0.0.1"}, {"12.0.0.1"}},
       "12.0.0.1"},
      {"a secondary one when no primary one is public",
       {{"10.0.0.1"}, {"11.0.0.9", IFA_F_SECONDARY}, {"11.0.0.8", IFA_F_SECONDARY}},
       "11.0.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::string> got = ChooseInterfaceAddress(upWith(c.entries), IpFamily::V4);
    ASSERT_FALSE(got.Err) << got.Err.Message();
    EXPECT_EQ(got.Value, c.want);
  }
}

TEST(InterfaceAddressChoice, TakesAStableIpv6AddressWithTheLongestLifetime) {
  const uint32_t temporary = IFA_F_TEMPORARY, permanent = IFA_F_PERMANENT;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* want;
  };
  // IFA_F_MANAGETEMPADDR is not a refusal flag, so ::2 wins while the longer-lived temporary ::1
  // is refused. Among three permanent addresses with equal lifetimes the byte order decides: group
  // 6 of ::1:ffff is 1, lower than the 2 of ::2:1. The expected result of the last case shows
  // fe80::1, fd00::1 and 2001:db8::1 being refused.
  const Case cases[] = {
      {"stable before temporary",
       {{"2400:cb00::1", temporary, 86000}, {"2400:cb00::2", IFA_F_MANAGETEMPADDR, 3600}},
       "2400:cb00::2"},
      {"a deprecated one skipped",
       {{"2400:cb00::1", IFA_F_DEPRECATED, 0}, {"2400:cb00::9", 0, 60}},
       "2400:cb00::9"},
      {"a tentative one skipped",
       {{"2400:cb00::1", IFA_F_TENTATIVE}, {"2400:cb00::8"}},
       "2400:cb00::8"},
      {"a failed one skipped",
       {{"2400:cb00::1", IFA_F_DADFAILED}, {"2400:cb00::7"}},
       "2400:cb00::7"},
      {"the longest preferred lifetime",
       {{"2400:cb00::1", 0, 1000}, {"2400:cb00::3", 0, 3000}, {"2400:cb00::2", 0, 2000}},
       "2400:cb00::3"},
      {"a permanent one before a dynamic one that lives longer",
       {{"2400:cb00::1", 0, ForeverSeconds - 1}, {"2400:cb00::5", permanent}},
       "2400:cb00::5"},
      {"the lowest of equals",
       {{"2400:cb00::2:1", permanent},
        {"2400:cb00::1:ffff", permanent},
        {"2400:cb01::", permanent}},
       "2400:cb00::1:ffff"},
      {"only what the IPv6 lookup takes",
       {{"fe80::1", permanent},
        {"fd00::1", permanent},
        {"2001:db8::1", permanent},
        {"2400:cb00::4", 0, 10}},
       "2400:cb00::4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::string> got = ChooseInterfaceAddress(upWith(c.entries), IpFamily::V6);
    ASSERT_FALSE(got.Err) << got.Err.Message();
    EXPECT_EQ(got.Value, c.want);
  }
}

TEST(InterfaceAddressChoice, SaysWhyNoneWillDo) {
  struct Case {
    InterfaceState state;
    bool v6;
    const char* want;
  };
  // In the last case all five addresses are refused, so four are named and the count 5 follows;
  // the fifth, with DADFAILED, is left unnamed.
  const Case cases[] = {
      {{false, false, {}}, false, "不存在"},
      {{true, false, upWith({{"11.0.0.1"}}).Addresses}, false, "没有启用"},
      {upWith({}), false, "没有IPv4地址"},
      {upWith({}), true, "没有IPv6地址"},
      {upWith({{"192.168.1.5"}}), false, "没有公网地址：192.168.1.5（属于192.168.0.0/16）"},
      {upWith({{"100.64.0.9"}, {"10.1.2.3", IFA_F_SECONDARY}}), false,
       "没有公网地址：100.64.0.9（属于100.64.0.0/10）、10.1.2.3（属于10.0.0.0/8）"},
      {upWith({{"fe80::1"},
               {"2400:cb00::1", IFA_F_TEMPORARY},
               {"2400:cb00::2", IFA_F_DEPRECATED},
               {"2400:cb00::3", IFA_F_TENTATIVE},
               {"2400:cb00::4", IFA_F_DADFAILED | IFA_F_TENTATIVE}}),
       true,
       "没有公网地址：fe80::1（不是公网地址）、2400:cb00::1（临时地址）、2400:cb00::2（已弃用）、"
       "2400:cb00::3（重复地址检测未完成）等5个地址"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Result<std::string> got =
        ChooseInterfaceAddress(c.state, c.v6 ? IpFamily::V6 : IpFamily::V4);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.Message(), c.want);
    // A failure carries an empty value, not a partial choice.
    EXPECT_EQ(got.Value, "");
  }
}

}  // namespace
}  // namespace tolva
