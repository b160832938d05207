/*
 * Table tests for IP address text: ParseIpAddress must accept every written IPv4 and IPv6 form
 * listed and refuse the rest, CanonicalText must print each accepted address in one canonical
 * spelling, the parsed bytes must sit in network order, and CanonicalAddress must trim an echo
 * body and find exactly one address in it. Each row runs under SCOPED_TRACE with its input quoted,
 * so a failure names the row.
 */
#include "tolva/address.h"

#include <gtest/gtest.h>

#include <string>

namespace tolva {
namespace {

// Canonical text lowercases hexadecimal, drops leading zeros and shortens only the longest run of
// two or more zero groups, the first of equal runs: in 2001:0:0:1:0:0:0:1 the three-group run
// wins, while a single zero group, as in 1:2:3:4:5:6:7::, is written as 0.
TEST(IpAddressParse, ReadsEveryWrittenForm) {
  // `want` is the canonical text; the byte layout is checked separately below.
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"192.000.002.007", "192.0.2.7"},
      {"010.0.0.1", "10.0.0.1"},  // leading zeros are decimal, not octal
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"0000000000000000000000001.1.1.1", "1.1.1.1"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:0207", "192.0.2.7"},  // mapped, written in hexadecimal
      {"::1.2.3.4", "::102:304"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},  // the longer run wins over the first
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},  // "::" for one zero group
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5::1.2.3.4", "1:2:3:4:5:0:102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},  // IPv4-translated is not mapped
      {"00000001::0000ffff", "1::ffff"},         // long groups of small value
      {"ABCD:EF01::", "abcd:ef01::"},
      {"fe80::1:0:0:0", "fe80::1:0:0:0"},  // equal runs: the first is shortened
  };
  // ASSERT_TRUE returns from the test at the first row that fails to parse, so the later rows are
  // not checked in that run.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    const std::optional<IpAddress> address = ParseIpAddress(c.in);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(CanonicalText(*address), c.want);
  }
}

TEST(IpAddressParse, RejectsMalformedText) {
  // The string_view built with an explicit length of 8 keeps the trailing NUL byte, which a plain
  // literal would not carry, so a parser that stopped reading at NUL would wrongly accept this
  // row.
  const std::string_view cases[] = {
      "", "localhost", "192",
      // IPv4
      "256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", ".1.2.3", "1.2.3.", "1.2.3.4.", "1.2.3.-4",
      "1.2.3.+4", "0x1.2.3.4", "1.2.3.a", "1.2.3.99999999999999999999", "1.2.3.4:80", "1.2.3.4/24",
      " 1.2.3.4", "1.2.3.4 ", "1.2.3.4 5.6.7.8", "1.2.3.4\n5.6.7.8",
      std::string_view("1.2.3.4\0", 8),
      // IPv6
      ":", ":::", "1:::2", "::1::", "1::2::3", ":1::", "1::2:", ":1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2:3:4:5:6:7:8",
      "::1:2:3:4:5:6:7:8", "10000::", "0000100000::", "g::", "[::1]", "[::1]:80", "::1/64",
      "fe80::1%eth0", "::1 ", "::1\r\n", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6::1.2.3.4",
      "1:2:3:4:5:1.2.3.4", "::ffff:1.2.3", "::ffff:256.0.0.1", "::1.2.3.4:5",
      "1.2.3.4::", "::1.2.3.4::", "::ffff:1.2.3.4.5"};
  for (const std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(ParseIpAddress(text).has_value());
  }
}

TEST(IpAddressParse, FillsBytesInNetworkOrder) {
  IpAddress v4;
  v4.Bytes = {192, 0, 2, 7};
  EXPECT_EQ(ParseIpAddress("192.0.2.7"), v4);

  IpAddress v6;
  v6.V6 = true;
  v6.Bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(ParseIpAddress("2001:db8::1.2.3.4"), v6);
  EXPECT_EQ(ParseIpAddress("2001:DB8::102:304"), v6);

  // A mapped address stays an IPv6 address; only its text is dotted.
  IpAddress mapped;
  mapped.V6 = true;
  mapped.Bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7};
  EXPECT_EQ(ParseIpAddress("::ffff:192.0.2.7"), mapped);
}

// CanonicalAddress trims white space, including some non-ASCII spaces, at both ends of the body,
// then the rest must parse as one address; anything else, an empty body among them, is the error
// "ip not found".
TEST(EchoBodyAddress, TrimsWhiteSpaceThenNeedsExactlyOneAddress) {
  struct Case {
    std::string_view body, want;  // empty want: "ip not found"
  };
  const Case cases[] = {
      {" 192.0.2.7\r\n", "192.0.2.7"},
      {"\xC2\xA0"
       "192.0.2.7",
       "192.0.2.7"},  // no-break space
      {"\xE3\x80\x80"
       "192.0.2.7",
       "192.0.2.7"},  // ideographic space
      {"\t2001:DB8::1\n", "2001:db8::1"},
      {"192.000.002.007\n", "192.0.2.7"},
      {"", ""},
      {" \r\n", ""},
      {"192.0.2.7 198.51.100.1", ""},
      {"192.0.2.7\n198.51.100.1", ""},
      {"192.0.2.7:8080", ""},
      {"fe80::1%eth0", ""},
      {"<html><body>Not Found</body></html>", ""},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"\xEF\xBB\xBF"
       "192.0.2.7",
       ""},  // a byte-order mark is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    const Result<std::string> got = CanonicalAddress(c.body);
    // An empty want marks a row that must fail, so no row can expect an empty address.
    if (c.want.empty()) {
      ASSERT_TRUE(got.Err);
      EXPECT_EQ(got.Err.Message(), "ip not found");
    } else {
      ASSERT_FALSE(got.Err) << got.Err.Message();
      EXPECT_EQ(got.Value, c.want);
    }
  }
}

}  // namespace
}  // namespace tolva
