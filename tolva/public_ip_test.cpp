// tolva/public_ip_test.cpp: the IPv6 lookup's exchange: over IPv6 only when it
// connects by itself, over whatever reaches the proxy when it goes through one.
// What it accepts of an answer is tested on CanonicalGlobalIpv6Address.
#include "tolva/public_ip.h"

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/loopback_server.h"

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
  const Result<std::string> got = GetPublicNetworkIpv6(http, server.Url("/"));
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
    const Result<std::string> got = GetPublicNetworkIpv6(http, server.Url(path));
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.Message(), "ip not found");
  }
  // The IPv4 lookup takes the same IPv4 answer.
  EXPECT_EQ(GetPublicNetworkIp(http, server.Url("/v4")).Value, "203.0.113.7");
}

TEST(PublicIpv6Lookup, NeverConnectsOverIpv4ByItself) {
  // An echo service reached over IPv4 would report the IPv4 address's
  // machine; the lookup must not connect to it at all, also not over an IPv4
  // connection that an earlier exchange of the same client left open.
  LoopbackServer server({}, [](const Request&) { return echo(global); });
  HttpClient http(testsupport::NoEnvironment());
  ASSERT_FALSE(http.Get(server.Url("/"), EchoBodyLimit).Err);
  ASSERT_EQ(server.Connections(), 1);
  const Result<std::string> got = GetPublicNetworkIpv6(http, server.Url("/"));
  EXPECT_TRUE(got.Err);
  EXPECT_EQ(server.Requests().size(), 1u);
  // The handle's next exchange may use IPv4 again, and its kept connection.
  EXPECT_FALSE(http.Get(server.Url("/"), EchoBodyLimit).Err);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(PublicIpv6Lookup, GoesThroughAProxyOverAnyFamily) {
  // The proxy's connection is its own affair: it listens on IPv4 here, and
  // answers for the echo service itself.
  LoopbackServer proxy({}, [](const Request& r) {
    return echo(r.Target == "http://echo6.test/" ? global : "wrong target " + r.Target);
  });
  HttpClient http(testsupport::EnvironmentOf({{"HTTP_PROXY", proxy.Url("")}}));
  const Result<std::string> got = GetPublicNetworkIpv6(http, "http://echo6.test/");
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Value, global);
}

}  // namespace
}  // namespace tolva
