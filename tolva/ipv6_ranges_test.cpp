/*
 * Checks the publishability rule on parsed text: each refused block at its lowest and highest
 * address and just beside it, then addresses in and out of the global unicast space, and an IPv4
 * address.
 */
#include "tolva/ipv6_ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace tolva {
namespace {

bool publishable(const std::string& text) {
  const std::optional<IpAddress> address = ParseIpAddress(text);
  // A text that fails to parse fails the test and counts as not publishable, so an expected
  // refusal cannot pass on a typo.
  EXPECT_TRUE(address) << text;
  return address && IsPublishableIpv6(*address);
}

TEST(Ipv6Ranges, RefusesEachBlockToItsEdgesAndNothingBeside) {
  struct Row {
    const char* block;
    const char* first;  // the block's lowest address
    const char* last;   // its highest
    const char* below;  // just outside it, below (publishable unless noted)
    const char* above;  // just outside it, above
  };
  // Each below and above address keeps the first three bits 001, so it is judged by the refused
  // blocks and not dropped by global unicast.
  const Row rows[] = {
      {"2001::/23", "2001::", "2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff",
       "2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:200::"},
      {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
       "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db9::"},
      {"2002::/16", "2002::", "2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       "2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2003::"},
      {"3fff::/20", "3fff::", "3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff",
       "3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "3fff:1000::"},
  };
  ASSERT_EQ(std::size(rows), RefusedIpv6Ranges.size());  // a row for every block
  for (const Row& row : rows) {
    SCOPED_TRACE(row.block);
    EXPECT_FALSE(publishable(row.first));
    EXPECT_FALSE(publishable(row.last));
    EXPECT_TRUE(publishable(row.below));
    EXPECT_TRUE(publishable(row.above));
  }
}

TEST(Ipv6Ranges, TakesOnlyTheGlobalUnicastSpace) {
  for (const char* text :
       {"2000::", "2400:cb00:2048::7", "3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "3fff:1000::"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(publishable(text));
  }
  // 1fff:… and 4000:: lie just outside the leading 001 bits; the rest are unspecified, loopback,
  // IPv4-mapped, link-local, unique-local and multicast.
  for (const char* text : {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "4000::", "::", "::1",
                           "::ffff:203.0.113.7", "fe80::1", "fd00::1", "ff02::1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(publishable(text));
  }
  // Contains returns false for any address whose V6 is false, so global unicast refuses it first.
  EXPECT_FALSE(IsPublishableIpv6(*ParseIpAddress("203.0.113.7")));  // IPv4
}

}  // namespace
}  // namespace tolva
