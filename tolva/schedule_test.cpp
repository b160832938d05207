#include "tolva/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/environment.h"
#include "tests/support/fake_dnspod.h"
#include "tests/support/loopback_server.h"

namespace tolva {
namespace {

using testsupport::FakeDnspod;
using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;
using namespace std::chrono_literals;

TEST(ScheduleConcurrent, StartsACycleAtOnceAndOnEveryTickWithoutWaiting) {
  // Each cycle's lookup is answered only once the next cycle's has arrived,
  // the last one's at once: a schedule that waited for a cycle before
  // starting the next would never see the next lookup while one is held.
  std::mutex mutex;
  std::condition_variable arrivedMore;
  int arrived = 0, overlapped = 0;
  LoopbackServer echo({}, [&](const Request&) {
    std::unique_lock<std::mutex> lock(mutex);
    const int mine = ++arrived;
    arrivedMore.notify_all();
    // Within the client's limit of 10 s, and a hundred periods.
    if (mine < 7 && arrivedMore.wait_for(lock, 5s, [&] { return arrived > mine; })) {
      ++overlapped;
    }
    Response out;
    out.Body = "192.0.2.44\n";
    return out;
  });
  FakeDnspod api;
  api.AddRecord("a.test", "www", "192.0.2.44");
  Config config{"1,t", {{"a.test", "www"}}};
  HttpClient http(testsupport::NoEnvironment());
  FILE* out = std::tmpfile();
  Logger log(fileno(out));
  LastPublicIp last;
  ScheduleSettings settings;
  settings.Period = 50ms;
  settings.Ticks = 6;
  settings.EchoUrls[IpFamily::V4] = echo.Url("/ip");
  settings.ApiBase = api.Base();

  const auto start = std::chrono::steady_clock::now();
  RunSchedule(config, http, log, last, settings);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(echo.Requests().size(), 7u);  // one at once, one per tick
  EXPECT_EQ(overlapped, 6) << "a cycle started only after the one before had its answer";
  // The ticks are counted from the start: the sixth is 300 ms after it.
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(last.Get(IpFamily::V4), "192.0.2.44");
  EXPECT_TRUE(log.Flush(5s));  // its writer is done with `out`
  std::fclose(out);
}

TEST(ScheduleConcurrent, EachCycleWalksBothFamiliesWithTheirOwnEchoServices) {
  // On ::1, so that the IPv6 lookup, which connects over IPv6 only, reaches it.
  LoopbackServer echo({.Ipv6 = true}, [](const Request& r) {
    Response out;
    out.Body = r.Target == "/ip6" ? "2400:cb00:2048::7\n" : "192.0.2.44\n";
    return out;
  });
  if (echo.StartError()) GTEST_SKIP() << "no IPv6 loopback here: " << echo.StartError().Message();
  FakeDnspod api;
  api.AddRecord("a.test", "www", "192.0.2.1", "A");
  api.AddRecord("a.test", "www", "2400:cb00:2048::1", "AAAA");
  Config config{"1,t", {{"a.test", "www", IpFamily::V6}, {"a.test", "www", IpFamily::V4}}};
  HttpClient http(testsupport::NoEnvironment());
  FILE* out = std::tmpfile();
  Logger log(fileno(out));
  LastPublicIp last;
  ScheduleSettings settings;
  settings.Period = 20ms;
  settings.Ticks = 4;
  settings.EchoUrls[IpFamily::V4] = echo.Url("/ip4");
  settings.EchoUrls[IpFamily::V6] = echo.Url("/ip6");
  settings.ApiBase = api.Base();
  RunSchedule(config, http, log, last, settings);

  std::map<std::string, int> requests;
  for (const Request& r : echo.Requests()) ++requests[r.Target];
  for (const std::string& call : api.Calls()) ++requests[call.substr(0, call.find(' '))];
  EXPECT_EQ(requests["/ip4"], 5);  // one at once, one per tick
  EXPECT_EQ(requests["/ip6"], 5);
  // Every cycle that saw no published address yet updated; at least the first.
  EXPECT_GE(requests["Ddns"], 1);
  EXPECT_GE(requests["Modify"], 1);
  EXPECT_EQ(requests.size(), 5u);  // nothing but the two lookups and the three operations
  EXPECT_EQ(last.Get(IpFamily::V4), "192.0.2.44");
  EXPECT_EQ(last.Get(IpFamily::V6), "2400:cb00:2048::7");
  EXPECT_TRUE(log.Flush(5s));
  std::fclose(out);
}

}  // namespace
}  // namespace tolva
