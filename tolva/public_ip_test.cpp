// tolva/public_ip_test.cpp: the IPv6 lookup's exchange: over IPv6 only when it
// connects by itself, over whatever reaches the proxy when it goes through one.
// What each family accepts of an answer, on EchoAnswerAddress.
#include "tolva/public_ip.h"

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/loopback_server.h"
#include "tolva/address.h"

namespace tolva {
namespace {

using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;

const char global[] = "2400:cb00:2048::7";

Response echo(const std::string& body) {
  Response r;
  r.Body = body;
  return r;
}

TEST(PublicIpv6Lookup, AsksTheEchoServiceOverIpv6) {
  LoopbackServer server({.Ipv6 = true},
                        [](const Request&) { return echo(" 2400:CB00:2048:0::7\n"); });
  if (server.StartError())
    GTEST_SKIP() << "no IPv6 loopback here: " << server.StartError().Message();
  HttpClient http(testsupport::NoEnvironment());
  const Result<std::string> got = GetPublicNetworkIp(http, server.Url("/"), IpFamily::V6);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Value, global);
}

TEST(PublicIpv6Lookup, RefusesAnAnswerThatIsNoGlobalIpv6Address) {
  LoopbackServer server({.Ipv6 = true}, [](const Request& r) {
    return echo(r.Target == "/v4" ? "203.0.113.7" : "fd00::7");
  });
  if (server.StartError())
    GTEST_SKIP() << "no IPv6 loopback here: " << server.StartError().Message();
  HttpClient http(testsupport::NoEnvironment());
  for (const char* path : {"/v4", "/ula"}) {
    SCOPED_TRACE(path);
    const Result<std::string> got = GetPublicNetworkIp(http, server.Url(path), IpFamily::V6);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.Message(), "ip not found");
  }
  // The IPv4 lookup takes the same IPv4 answer.
  EXPECT_EQ(GetPublicNetworkIp(http, server.Url("/v4"), IpFamily::V4).Value, "203.0.113.7");
}

TEST(PublicIpv6Lookup, NeverConnectsOverIpv4ByItself) {
  // An echo service reached over IPv4 would report the IPv4 address's
  // machine; the lookup must not connect to it at all, also not over an IPv4
  // connection that an earlier exchange of the same client left open.
  LoopbackServer server({}, [](const Request&) { return echo(global); });
  HttpClient http(testsupport::NoEnvironment());
  ASSERT_FALSE(http.Get(server.Url("/"), EchoBodyLimit, IpFamily::V4).Err);
  ASSERT_EQ(server.Connections(), 1);
  const Result<std::string> got = GetPublicNetworkIp(http, server.Url("/"), IpFamily::V6);
  EXPECT_TRUE(got.Err);
  EXPECT_EQ(server.Requests().size(), 1u);
  // The handle's next exchange may use IPv4 again, and its kept connection.
  EXPECT_FALSE(http.Get(server.Url("/"), EchoBodyLimit, IpFamily::V4).Err);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(PublicIpv6Lookup, GoesThroughAProxyOverAnyFamily) {
  // The proxy's connection is its own affair: it listens on IPv4 here, and
  // answers for the echo service itself.
  LoopbackServer proxy({}, [](const Request& r) {
    return echo(r.Target == "http://echo6.test/" ? global : "wrong target " + r.Target);
  });
  HttpClient http(testsupport::EnvironmentOf({{"HTTP_PROXY", proxy.Url("")}}));
  const Result<std::string> got = GetPublicNetworkIp(http, "http://echo6.test/", IpFamily::V6);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Value, global);
}

TEST(EchoAnswerAddress, TheIpv6FamilyTakesOnlyAPublishableAddress) {
  struct Case {
    std::string_view body, want;  // empty want: "ip not found"
  };
  const Case cases[] = {
      {"2400:cb00:2048::7", "2400:cb00:2048::7"},
      {" 2400:CB00:2048:0:0:0:0:7\r\n", "2400:cb00:2048::7"},
      {"2000::", "2000::"},  // the edges of 2000::/3
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db7:ffff::1", "2001:db7:ffff::1"},  // beside the documentation range
      {"2001:db9::1", "2001:db9::1"},
      {"2001:0:4136:e378::1", ""},  // Teredo (every refused block: Ipv6Ranges)
      {"2002:cb00:7107::1", ""},    // 6to4
      {"192.0.2.7", ""},            // IPv4
      {"203.0.113.7\n", ""},        // IPv4
      {"::ffff:203.0.113.7", ""},   // IPv4-mapped
      {"::ffff:cb00:7107", ""},     // the same, in hexadecimal
      {"::203.0.113.7", ""},        // IPv4-compatible
      {"::1", ""},                  // loopback
      {"::", ""},                   // unspecified
      {"fe80::1", ""},              // link-local
      {"fd12:3456::1", ""},         // unique-local
      {"fc00::1", ""},
      {"ff02::1", ""},                                  // multicast
      {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},  // just below 2000::/3
      {"4000::1", ""},                                  // just above it
      {"2001:db8::1", ""},                              // documentation
      {"2001:DB8:ffff:ffff:ffff:ffff:ffff:ffff", ""},
      {"2400:cb00:2048::7%eth0", ""},  // zone id
      {"fe80::1%25eth0", ""},
      {"[2400:cb00:2048::7]", ""},  // brackets
      {"[2400:cb00:2048::7]:443", ""},
      {"2400:cb00:2048::7/64", ""},
      {"2400:cb00:2048::7 2400:cb00:2048::8", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    const Result<std::string> got = EchoAnswerAddress(c.body, IpFamily::V6);
    EXPECT_EQ(got.Err ? "fail: " + got.Err.Message() : got.Value,
              c.want.empty() ? "fail: ip not found" : std::string(c.want));
  }
}

TEST(EchoAnswerAddress, TheIpv4FamilyPublishesWhatTheEchoSaw) {
  // As it always has: the answer is trimmed and read, of either family and
  // from any range.
  for (const char* body : {"203.0.113.7", "::ffff:203.0.113.7", "fd00::7", "2001:db8::1"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(EchoAnswerAddress(body, IpFamily::V4).Value, CanonicalAddress(body).Value);
  }
  EXPECT_EQ(EchoAnswerAddress("<html>", IpFamily::V4).Err.Message(), "ip not found");
}

}  // namespace
}  // namespace tolva
