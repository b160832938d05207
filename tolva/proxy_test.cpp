/*
 * Table-driven tests of SelectProxy. Each case builds a Target and a fixed variable map, runs the
 * choice through a lookup made from that map, and compares both the decision and the URL. The
 * groups cover which variable serves which scheme, how proxy values are normalised or rejected,
 * loopback hosts, NO_PROXY matching and its precedence, and refusal under CGI. A last test reads
 * the real process environment through ProcessEnvironment instead.
 */
#include "tolva/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/environment.h"

namespace tolva {
namespace {

using Env = std::map<std::string, std::string>;
using Kind = ProxyChoice::Kind;

// Builds the lookup that each case hands to SelectProxy from that case's own map.
EnvLookup fakeEnvironment(const Env& env) { return testsupport::EnvironmentOf(env); }

// One row of a table. `name` labels failures through SCOPED_TRACE, and the remaining fields give
// the target and the expected result.
struct Case {
  const char* name;
  Env env;
  std::string_view scheme, host;
  int port;
  Kind want;
  // Expected Url. It is empty in every row whose decision is Direct or Refused.
  std::string_view wantUrl;
};

// Compares Decision and Url together, so a Direct or Refused result must also leave Url empty to
// pass.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const ProxyChoice got =
      SelectProxy({std::string(c.scheme), std::string(c.host), c.port}, fakeEnvironment(c.env));
  EXPECT_EQ(got.Decision, c.want);
  EXPECT_EQ(got.Url, c.wantUrl);
}

// An http proxy already written with its scheme and port, so its expected URL is the value itself.
const Env httpOnly = {{"HTTP_PROXY", "http://hp:3128"}};
const Env both = {{"HTTP_PROXY", "hp:3128"}, {"HTTPS_PROXY", "sp:8443"}};

// For https the HTTPS_PROXY pair wins and the HTTP_PROXY pair is the fallback, never the reverse.
// An upper-case name beats its lower-case twin unless it is empty or unreadable, and the target's
// scheme matches in any case.
TEST(ProxySelect, PicksTheVariableForTheScheme) {
  const Case cases[] = {
      {"nothing set", {}, "http", "example.com", 80, Kind::Direct, ""},
      {"http proxy for http", httpOnly, "http", "example.com", 80, Kind::Proxy, "http://hp:3128"},
      {"http proxy for https without an https proxy", httpOnly, "https", "example.com", 443,
       Kind::Proxy, "http://hp:3128"},
      {"https proxy for https", both, "https", "example.com", 443, Kind::Proxy, "http://sp:8443"},
      {"https proxy is not used for http",
       {{"HTTPS_PROXY", "sp:1"}},
       "http",
       "example.com",
       80,
       Kind::Direct,
       ""},
      {"lower-case names",
       {{"http_proxy", "lp:1"}},
       "http",
       "example.com",
       80,
       Kind::Proxy,
       "http://lp:1"},
      {"lower-case https name",
       {{"https_proxy", "ls:2"}, {"http_proxy", "lp:1"}},
       "https",
       "example.com",
       443,
       Kind::Proxy,
       "http://ls:2"},
      {"upper case wins",
       {{"HTTP_PROXY", "up:1"}, {"http_proxy", "lp:2"}},
       "http",
       "example.com",
       80,
       Kind::Proxy,
       "http://up:1"},
      {"empty upper case counts as unset",
       {{"HTTP_PROXY", ""}, {"http_proxy", "lp:2"}},
       "http",
       "example.com",
       80,
       Kind::Proxy,
       "http://lp:2"},
      {"unreadable upper case counts as unset",
       {{"HTTP_PROXY", "ftp://up:1"}, {"http_proxy", "lp:2"}},
       "http",
       "example.com",
       80,
       Kind::Proxy,
       "http://lp:2"},
      {"unreadable https proxy falls back to http",
       {{"HTTPS_PROXY", "socks4://sp:1"}, {"HTTP_PROXY", "hp:2"}},
       "https",
       "example.com",
       443,
       Kind::Proxy,
       "http://hp:2"},
      {"scheme compared in any case", httpOnly, "HTTP", "example.com", 80, Kind::Proxy,
       "http://hp:3128"},
      {"other schemes go direct", httpOnly, "ftp", "example.com", 21, Kind::Direct, ""},
  };
  for (const Case& c : cases) check(c);
}

// Each value goes in HTTP_PROXY for an http target, and a rejected value leaves no proxy, so
// Direct is expected. Accepted values show the default ports 80, 443 and 1080, a lower-cased
// scheme with the host's case kept, user info kept, and any path, query or fragment dropped.
TEST(ProxySelect, NormalisesProxyValues) {
  const struct {
    std::string_view value, wantUrl;  // empty wantUrl: ignored
  } cases[] = {
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"proxy", "http://proxy:80"},
      {"HTTP://Proxy", "http://Proxy:80"},
      {"https://p", "https://p:443"},
      {"HTTPS://p:8443/", "https://p:8443"},
      {"socks5://h", "socks5://h:1080"},
      {"SOCKS5://h:9050", "socks5://h:9050"},
      {"http://[::1]:3128", "http://[::1]:3128"},
      {"[2001:db8::1]", "http://[2001:db8::1]:80"},
      {"http://user:p%40ss@p:8080", "http://user:p%40ss@p:8080"},
      {"user@p", "http://user@p:80"},
      {"http://p:3128/some/path?q#f", "http://p:3128"},
      {"socks4://h:1080", ""},
      {"socks5h://h:1080", ""},
      {"ftp://h:21", ""},
      {"http://", ""},
      {"http://:3128", ""},
      {"http://p:0", ""},
      {"http://p:65536", ""},
      {"http://p:12ab", ""},
      {"p:-1", ""},
      {"http://p q:1", ""},
      {" http://p:1", ""},
      {"http://p:1 ", ""},
      {std::string_view("p\0q:1", 5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    const ProxyChoice got = SelectProxy({"http", "example.com", 80},
                                        fakeEnvironment({{"HTTP_PROXY", std::string(c.value)}}));
    EXPECT_EQ(got.Decision, c.wantUrl.empty() ? Kind::Direct : Kind::Proxy);
    EXPECT_EQ(got.Url, c.wantUrl);
  }
}

// Loopback hosts go direct even with both proxies set, and even under CGI, where a proxied http
// exchange would be Refused. Neighbouring addresses and names below localhost are proxied as
// usual.
TEST(ProxySelect, NeverProxiesLoopback) {
  const Case cases[] = {
      {"localhost", both, "https", "localhost", 443, Kind::Direct, ""},
      {"localhost in capitals with a dot", both, "http", "LocalHost.", 80, Kind::Direct, ""},
      {"127.0.0.1", both, "http", "127.0.0.1", 80, Kind::Direct, ""},
      {"all of 127/8", both, "http", "127.255.0.9", 80, Kind::Direct, ""},
      {"::1", both, "https", "::1", 443, Kind::Direct, ""},
      {"::1 in brackets", both, "https", "[::1]", 443, Kind::Direct, ""},
      {"IPv4-mapped loopback", both, "http", "::ffff:127.0.0.1", 80, Kind::Direct, ""},
      {"not under CGI either",
       {{"HTTP_PROXY", "hp:1"}, {"REQUEST_METHOD", "GET"}},
       "http",
       "127.0.0.1",
       80,
       Kind::Direct,
       ""},
      {"128.0.0.1 is not loopback", httpOnly, "http", "128.0.0.1", 80, Kind::Proxy,
       "http://hp:3128"},
      {"::2 is not loopback", httpOnly, "http", "::2", 80, Kind::Proxy, "http://hp:3128"},
      {"sub.localhost is an ordinary name", httpOnly, "http", "a.localhost", 80, Kind::Proxy,
       "http://hp:3128"},
  };
  for (const Case& c : cases) check(c);
}

// Whether NO_PROXY=`list` keeps a proxy away from host:port.
struct Bypass {
  std::string_view list, host;
  int port;
  // True expects Direct; false expects the HTTP_PROXY proxy.
  bool direct;
};

// Every case sets HTTP_PROXY, so a matching list gives Direct and any other list gives Proxy. A
// bare name matches itself and the names below it, on label boundaries only. A leading "." or "*."
// excludes the name itself, and a ":port" limits the entry to that port. Addresses compare by
// value, including IPv4-mapped forms. A prefix length out of range, or of the wrong family,
// matches nothing.
TEST(ProxySelect, NoProxyListsHostsReachedDirectly) {
  const Bypass cases[] = {
      {"*", "example.com", 80, true},
      {"a.org, * ,b.org", "example.com", 80, true},
      {"*.", "example.com", 80, false},
      {"example.com", "example.com", 80, true},
      {"example.com", "a.b.example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {"example.com", "example.com.au", 80, false},
      {".example.com", "example.com", 80, false},
      {".example.com", "a.example.com", 80, true},
      {"*.example.com", "example.com", 80, false},
      {"*.example.com", "a.example.com", 80, true},
      {"example.com.", "a.example.com", 80, true},
      {"example.com", "example.com.", 80, true},
      {" \tExample.COM \xE3\x80\x80", "EXAMPLE.com", 80, true},  // trimmed, any case
      {"a.org,,example.com", "example.com", 80, true},
      {"a.org", "example.com", 80, false},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"example.com:", "example.com", 80, false},
      {"example.com:http", "example.com", 80, false},
      {"192.0.2.7", "192.0.2.7", 80, true},
      {"192.0.2.7", "192.0.2.8", 80, false},
      {"192.000.002.007", "192.0.2.7", 80, true},  // compared as addresses
      {"192.0.2.7", "::ffff:192.0.2.7", 80, true},
      {"192.0.2.7:443", "192.0.2.7", 443, true},
      {"192.0.2.7:443", "192.0.2.7", 80, false},
      {"2001:db8::1", "2001:DB8:0:0::1", 80, true},
      {"[2001:db8::1]", "2001:db8::1", 80, true},
      {"[2001:db8::1]:8080", "2001:db8::1", 8080, true},
      {"[2001:db8::1]:8080", "2001:db8::1", 80, false},
      {"[2001:db8::1", "2001:db8::1", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.1.2.3/8", "10.9.9.9", 80, true},  // host bits in the range are ignored
      {"192.168.1.0/25", "192.168.1.127", 80, true},
      {"192.168.1.0/25", "192.168.1.128", 80, false},
      {"10.0.0.0/8:8080", "10.0.0.1", 8080, true},
      {"10.0.0.0/8:8080", "10.0.0.1", 80, false},
      {"0.0.0.0/0", "203.0.113.1", 80, true},
      {"0.0.0.0/0", "2001:db8::1", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"10.0.0.0/", "10.0.0.1", 80, false},
      {"10.0.0.0/-8", "10.0.0.1", 80, false},
      {"10.0.0.0/8", "example.com", 80, false},
      {"2001:db8::/32", "2001:db8:ffff::1", 80, true},
      {"2001:db8::/32", "2001:db9::1", 80, false},
      {"2001:db8::/129", "2001:db8::1", 80, false},
      {"2001:db8::/127", "2001:db8::1", 80, true},
      {"[2001:db8::/32]:443", "2001:db8::5", 443, true},
  };
  for (const Bypass& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.list) + " / " + std::string(c.host)));
    const ProxyChoice got =
        SelectProxy({"http", std::string(c.host), c.port},
                    fakeEnvironment({{"HTTP_PROXY", "hp:1"}, {"NO_PROXY", std::string(c.list)}}));
    EXPECT_EQ(got.Decision, c.direct ? Kind::Direct : Kind::Proxy);
  }
}

// NO_PROXY takes precedence over no_proxy even when its list does not match the host, unless it is
// empty. The list also keeps the HTTPS_PROXY proxy away.
TEST(ProxySelect, NoProxyNamesAndPrecedence) {
  const Case cases[] = {
      {"lower-case name",
       {{"HTTP_PROXY", "hp:1"}, {"no_proxy", "example.com"}},
       "http",
       "example.com",
       80,
       Kind::Direct,
       ""},
      {"upper case wins",
       {{"HTTP_PROXY", "hp:1"}, {"NO_PROXY", "a.org"}, {"no_proxy", "example.com"}},
       "http",
       "example.com",
       80,
       Kind::Proxy,
       "http://hp:1"},
      {"empty upper case counts as unset",
       {{"HTTP_PROXY", "hp:1"}, {"NO_PROXY", ""}, {"no_proxy", "example.com"}},
       "http",
       "example.com",
       80,
       Kind::Direct,
       ""},
      {"applies to the https proxy",
       {{"HTTPS_PROXY", "sp:1"}, {"NO_PROXY", "example.com"}},
       "https",
       "example.com",
       443,
       Kind::Direct,
       ""},
  };
  for (const Case& c : cases) check(c);
}

// Refusal follows which variable the chosen proxy came from, not the target's scheme. The http
// proxy standing in for https is refused. A usable HTTPS_PROXY is still used, while an unreadable
// one falls back to HTTP_PROXY and is refused. A NO_PROXY match, no usable proxy, or an empty
// REQUEST_METHOD leaves nothing to refuse.
TEST(ProxySelect, RefusesTheHttpProxyUnderCgi) {
  const Env cgi = {{"HTTP_PROXY", "hp:1"}, {"REQUEST_METHOD", "GET"}};
  const Env cgiLower = {{"http_proxy", "hp:1"}, {"REQUEST_METHOD", "POST"}};
  const Env cgiBoth = {{"HTTP_PROXY", "hp:1"}, {"HTTPS_PROXY", "sp:2"}, {"REQUEST_METHOD", "GET"}};
  const Case cases[] = {
      {"http proxy", cgi, "http", "example.com", 80, Kind::Refused, ""},
      {"lower-case http proxy", cgiLower, "http", "example.com", 80, Kind::Refused, ""},
      {"http proxy standing in for https", cgi, "https", "example.com", 443, Kind::Refused, ""},
      {"https proxy is still used", cgiBoth, "https", "example.com", 443, Kind::Proxy,
       "http://sp:2"},
      {"unreadable https proxy falls back and is refused",
       {{"HTTP_PROXY", "hp:1"}, {"HTTPS_PROXY", "http://:1"}, {"REQUEST_METHOD", "GET"}},
       "https",
       "example.com",
       443,
       Kind::Refused,
       ""},
      {"bypassed by NO_PROXY",
       {{"HTTP_PROXY", "hp:1"}, {"REQUEST_METHOD", "GET"}, {"NO_PROXY", "*"}},
       "http",
       "example.com",
       80,
       Kind::Direct,
       ""},
      {"no proxy set", {{"REQUEST_METHOD", "GET"}}, "http", "example.com", 80, Kind::Direct, ""},
      {"unreadable http proxy",
       {{"HTTP_PROXY", "ftp://x"}, {"REQUEST_METHOD", "GET"}},
       "http",
       "example.com",
       80,
       Kind::Direct,
       ""},
      {"empty REQUEST_METHOD",
       {{"HTTP_PROXY", "hp:1"}, {"REQUEST_METHOD", ""}},
       "http",
       "example.com",
       80,
       Kind::Proxy,
       "http://hp:1"},
  };
  for (const Case& c : cases) check(c);
}

// Reads the real environment, so it relies on PATH being set, and the other name unset, wherever
// the tests run.
TEST(ProcessEnvironment, ReadsSetAndUnsetVariables) {
  const EnvLookup env = ProcessEnvironment();
  EXPECT_EQ(env("TOLVA_TEST_SURELY_UNSET_VARIABLE"), std::nullopt);
  EXPECT_TRUE(env("PATH").has_value());
}

}  // namespace
}  // namespace tolva
