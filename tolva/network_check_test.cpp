/*
 * Runs CheckNetwork against a FakeDnspod and loopback echo servers. It then compares the rendered
 * findings, line by line or as ordered parts, and the calls the fake API saw, which must all be
 * listings. The fixture shares one fake API and one HttpClient built without the process
 * environment. The table test builds its own FakeDnspod per case but reuses the fixture's client.
 * JudgeCheck turns each result into an exit status: 0 for an updatable check, 1 otherwise.
 */
#include "tolva/network_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/fake_dnspod.h"
#include "tests/support/loopback_server.h"
#include "tolva/check_verdict.h"

namespace tolva {
namespace {

using testsupport::FakeDnspod;
using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;
using Op = FakeDnspod::Op;

// SaysWhatStopsAnUpdate asserts that the part after the comma never appears in any finding.
constexpr char token[] = "4711,3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d";

// An echo service that answers every request with `body`.
struct Echo {
  // The handler reads body through this on each request, so assigning body later changes the next
  // answer; body is declared before server, so it exists before the handler can run and is
  // destroyed after the server.
  explicit Echo(std::string body, bool ipv6 = false)
      : body(std::move(body)),
        server({.Ipv6 = ipv6}, [this](const Request&) { return Response{.Body = this->body}; }) {}
  std::string body;
  LoopbackServer server;
};

// One string of all findings, for SCOPED_TRACE and for substring searches.
std::string describe(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) out += FindingLine(f);
  return out;
}

// The findings as lines, each "ok: ...", "warning: ..." or "error: ...".
std::vector<std::string> lines(const NetworkCheck& check) {
  std::vector<std::string> out;
  for (const Finding& f : check.Findings) {
    std::string line = FindingLine(f);
    // Drops the last character FindingLine ends each line with, so lines compare as bare text.
    line.pop_back();
    out.push_back(line);
  }
  return out;
}

class NetworkCheckTest : public testing::Test {
 protected:
  // The IPv6 echo defaults to empty, which is only used when an entry has the IPv6 family.
  NetworkCheck Check(const Config& config, const std::string& echoUrl,
                     const std::string& ipv6EchoUrl = "") {
    return CheckNetwork(config, http, {echoUrl, ipv6EchoUrl, api.Base()});
  }
  FakeDnspod api;
  HttpClient http{testsupport::NoEnvironment()};
};

TEST_F(NetworkCheckTest, FindsEachRecordAndWhatItHolds) {
  api.AddRecord("example.com", "home", "203.0.113.7");
  api.AddRecord("example.com", "nas", "198.51.100.1");
  Echo echo(" 203.0.113.7\r\n");
  const Config config{token, {{"example.com", "home"}, {"example.com", "nas"}}};
  const NetworkCheck check = Check(config, echo.server.Url("/"));
  SCOPED_TRACE(describe(check.Findings));
  EXPECT_TRUE(check.AllUpdatable);
  // The record ids follow the order of the AddRecord calls on the fake: home first, nas second.
  EXPECT_EQ(lines(check),
            (std::vector<std::string>{
                "ok: IPv4 echo service " + echo.server.Url("/") +
                    ": answered \"203.0.113.7\", taken as the public IPv4 address 203.0.113.7",
                "ok: home.example.com A: record 16894439 holds \"203.0.113.7\" already: nothing "
                "to update",
                "ok: nas.example.com A: record 16894440 holds \"198.51.100.1\": tolva would point "
                "it at 203.0.113.7"}));
  // One listing for the domain, and nothing that changes a record.
  EXPECT_EQ(api.Calls(), std::vector<std::string>{"List example.com"});
  // Exit status 0: every record was found and the address is known.
  EXPECT_EQ(JudgeCheck({config, true, {}}, &check).ExitStatus, 0);
}

TEST_F(NetworkCheckTest, SaysWhatStopsAnUpdate) {
  struct Case {
    std::string name;
    std::string echo;                 // the echo service's answer
    std::vector<std::string> setUp;   // "missing": the record is not there; "refused", "elsewhere"
    std::vector<std::string> wanted;  // parts of the findings, in order
  };
  const Case cases[] = {
      {"no address from the echo",
       "<html>blocked</html>",
       {},
       {"error: IPv4 echo service ", "answered \"<html>blocked</html>\", not an IP address",
        "ok: home.example.com A: record 16894439 holds \"192.0.2.1\"; without the public address "
        "it would not be updated"}},
      {"two addresses", "192.0.2.7 192.0.2.8", {}, {"not an IP address"}},
      {"an IPv6 address for the A records",
       "2400:cb00:2048::7",
       {},
       {"taken as the public IPv4 address 2400:cb00:2048::7", "error: IPv4 echo service ",
        "an IPv6 address for the A records"}},
      {"no such record",
       "192.0.2.7",
       {"missing"},
       {"error: home.example.com A: no A record named \"home\" in example.com: tolva re-points "
        "records, it never creates one"}},
      {"refused login",
       "192.0.2.7",
       {"refused"},
       {"error: DNSPod, listing example.com: the login was refused (code -1, \"登录失败\")",
        "error: DNSPod bans an account's API login for an hour after more than 30 failed logins "
        "within 5 minutes"}},
      {"domain not in the account",
       "192.0.2.7",
       {"elsewhere"},
       {"error: DNSPod, listing example.com: refused (code \"6\", \"域名不存在\"): the domain is "
        "not in this account"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDnspod api;
    // "missing" stores "www" instead, so the listing succeeds but holds no "home" record.
    if (c.setUp != std::vector<std::string>{"missing"}) {
      api.AddRecord("example.com", "home", "192.0.2.1");
    } else {
      api.AddRecord("example.com", "www", "192.0.2.1");
    }
    // A second domain gives two listings in every case but the refused one.
    api.AddRecord("example.org", "home", "192.0.2.1");
    if (c.setUp == std::vector<std::string>{"refused"}) {
      // This answer is not tied to a domain; the check stops after the first listing that meets
      // it.
      api.Script(Op::List, Response{.Body = R"({"status":{"code":"-1","message":"登录失败"}})"});
    }
    if (c.setUp == std::vector<std::string>{"elsewhere"}) {
      // Only example.com is scripted, so example.org still lists normally.
      api.Script(Op::List, Response{.Body = R"({"status":{"code":"6","message":"域名不存在"}})"},
                 "example.com");
    }
    Echo echo(c.echo);
    const Config config{token, {{"example.com", "home"}, {"example.org", "home"}}};
    const NetworkCheck check = CheckNetwork(config, http, {echo.server.Url("/"), "", api.Base()});
    const std::string text = describe(check.Findings);
    SCOPED_TRACE(text);
    EXPECT_FALSE(check.AllUpdatable);
    // at moves past each match, so the parts must appear in order; a missing part leaves at where
    // it was, and the next part is still searched.
    size_t at = 0;
    for (const std::string& part : c.wanted) {
      const size_t found = text.find(part, at);
      EXPECT_NE(found, std::string::npos) << part;
      if (found != std::string::npos) at = found + part.size();
    }
    EXPECT_EQ(text.find("3f2a9c1e"), std::string::npos) << "the secret shows";
    // Every case leaves at least one record not updatable, so the judged exit status is 1.
    EXPECT_EQ(JudgeCheck({config, true, {}}, &check).ExitStatus, 1);
    // A refused login is tried once, not once per domain.
    const std::vector<std::string> calls = api.Calls();
    const bool refused = c.setUp == std::vector<std::string>{"refused"};
    EXPECT_EQ(calls.size(), refused ? 1u : 2u) << testing::PrintToString(calls);
    // rfind from position 0 is a prefix test: every call is a listing, and none changes a record.
    for (const std::string& call : calls) EXPECT_EQ(call.rfind("List ", 0), 0u) << call;
  }
}

TEST_F(NetworkCheckTest, AsksTheIpv6EchoOnlyForAaaaRecordsAndTakesOnlyAGlobalAddress) {
  Echo v4("192.0.2.7");
  // A link-local address, which no AAAA record may hold.
  Echo v6("fe80::1", /*ipv6=*/true);
  // Skipped where the IPv6 loopback server could not start.
  if (v6.server.StartError()) GTEST_SKIP() << "no ::1 here: " << v6.server.StartError().Message();
  api.AddRecord("example.com", "home", "2400:cb00:2048::1", "AAAA");
  const Config config{token, {{"example.com", "home", IpFamily::V6}}};
  const NetworkCheck check = Check(config, v4.server.Url("/"), v6.server.Url("/"));
  SCOPED_TRACE(describe(check.Findings));
  // No A entry is configured, so the IPv4 echo must never be asked.
  EXPECT_TRUE(v4.server.Requests().empty());
  ASSERT_FALSE(check.Findings.empty());
  EXPECT_EQ(check.Findings[0].Level, Severity::Error);
  EXPECT_NE(check.Findings[0].Text.find("IPv6 echo service"), std::string::npos);
  EXPECT_NE(check.Findings[0].Text.find("not one an AAAA record of this machine may hold"),
            std::string::npos);
  EXPECT_FALSE(check.AllUpdatable);

  // The handler reads body on each request, so the next Check gets this global address.
  v6.body = "2400:cb00:2048::1";
  const NetworkCheck good = Check(config, v4.server.Url("/"), v6.server.Url("/"));
  SCOPED_TRACE(describe(good.Findings));
  EXPECT_TRUE(good.AllUpdatable);
  // One finding for the echo's answer and one for the record.
  ASSERT_EQ(good.Findings.size(), 2u);
  EXPECT_NE(good.Findings[1].Text.find("AAAA: record 16894439 holds \"2400:cb00:2048::1\" already"),
            std::string::npos);
}

TEST_F(NetworkCheckTest, ReadsTheInterfaceInsteadOfAskingTheEcho) {
  // A name no interface here has: the check says so, as tolva would log it,
  // and still lists the record, without the address to compare.
  const std::string name = "tvno" + std::to_string(getpid());
  Echo echo("203.0.113.7");
  api.AddRecord("example.com", "home", "192.0.2.1");
  Config config{token, {{"example.com", "home"}}};
  config.Interfaces[IpFamily::V4] = name;
  const NetworkCheck check = Check(config, echo.server.Url("/"));
  const std::string text = describe(check.Findings);
  SCOPED_TRACE(text);
  // "cannot be read" means interfaces cannot be read here at all, which this test cannot exercise.
  if (text.find("cannot be read") != std::string::npos) GTEST_SKIP() << "no netlink here";
  EXPECT_TRUE(echo.server.Requests().empty());
  EXPECT_FALSE(check.AllUpdatable);
  EXPECT_EQ(lines(check),
            (std::vector<std::string>{
                "error: interface \"" + name +
                    "\": no such interface: tolva logs "
                    "\"IPv4网卡：" +
                    name + "，不存在\" and leaves the A records " + "alone, without a request",
                "ok: home.example.com A: record 16894439 holds \"192.0.2.1\"; "
                "without the public address it would not be updated"}));
  EXPECT_EQ(api.Calls(), std::vector<std::string>{"List example.com"});
}

}  // namespace
}  // namespace tolva
