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
#include "tests/support/loopback_server.h"

namespace tolva {
namespace {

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
  LoopbackServer server({}, [&](const Request& r) {
    Response out;
    if (r.Target == "/ip") {
      std::unique_lock<std::mutex> lock(mutex);
      const int mine = ++arrived;
      arrivedMore.notify_all();
      // Within the client's limit of 10 s, and a hundred periods.
      if (mine < 7 && arrivedMore.wait_for(lock, 5s, [&] { return arrived > mine; })) {
        ++overlapped;
      }
      out.Body = "192.0.2.44\n";
    } else if (r.Target == "/Record.List") {
      out.Body = R"({"status":{"code":"1"},"records":[{"id":"1","name":"www","type":"A",)"
                 R"("value":"192.0.2.44","line":"x"}]})";
    }
    return out;
  });
  Config config{"1,t", {{"a.test", "www"}}};
  HttpClient http(testsupport::NoEnvironment());
  FILE* out = std::tmpfile();
  Logger log(fileno(out));
  LastPublicIp last;
  ScheduleSettings settings;
  settings.Period = 50ms;
  settings.Ticks = 6;
  settings.EchoUrls[IpFamily::V4] = server.Url("/ip");
  settings.ApiBase = server.Url("/");

  const auto start = std::chrono::steady_clock::now();
  RunSchedule(config, http, log, last, settings);
  const auto took = std::chrono::steady_clock::now() - start;

  int lookups = 0;
  for (const Request& r : server.Requests()) lookups += r.Target == "/ip";
  EXPECT_EQ(lookups, 7);  // one at once, one per tick
  EXPECT_EQ(overlapped, 6) << "a cycle started only after the one before had its answer";
  // The ticks are counted from the start: the sixth is 300 ms after it.
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(last.Get(IpFamily::V4), "192.0.2.44");
  EXPECT_TRUE(log.Flush(5s));  // its writer is done with `out`
  std::fclose(out);
}

TEST(ScheduleConcurrent, EachCycleWalksBothFamiliesWithTheirOwnEchoServices) {
  // On ::1, so that the IPv6 lookup, which connects over IPv6 only, reaches it.
  LoopbackServer server({.Ipv6 = true}, [](const Request& r) {
    Response out;
    if (r.Target == "/ip4") {
      out.Body = "192.0.2.44\n";
    } else if (r.Target == "/ip6") {
      out.Body = "2400:cb00:2048::7\n";
    } else if (r.Target == "/Record.List") {
      out.Body = R"({"status":{"code":"1"},"records":[{"id":"1","name":"www","type":"A",)"
                 R"("value":"192.0.2.1","line":"x"},{"id":"2","name":"www","type":"AAAA",)"
                 R"("value":"2400:cb00:2048::1","line":"x","ttl":"600","enabled":"1"}]})";
    } else {
      out.Body = R"({"status":{"code":"1"}})";
    }
    return out;
  });
  if (server.StartError())
    GTEST_SKIP() << "no IPv6 loopback here: " << server.StartError().Message();
  Config config{"1,t", {{"a.test", "www", IpFamily::V6}, {"a.test", "www", IpFamily::V4}}};
  HttpClient http(testsupport::NoEnvironment());
  FILE* out = std::tmpfile();
  Logger log(fileno(out));
  LastPublicIp last;
  ScheduleSettings settings;
  settings.Period = 20ms;
  settings.Ticks = 4;
  settings.EchoUrls[IpFamily::V4] = server.Url("/ip4");
  settings.EchoUrls[IpFamily::V6] = server.Url("/ip6");
  settings.ApiBase = server.Url("/");
  RunSchedule(config, http, log, last, settings);

  std::map<std::string, int> requests;
  for (const Request& r : server.Requests()) ++requests[r.Target];
  EXPECT_EQ(requests["/ip4"], 5);  // one at once, one per tick
  EXPECT_EQ(requests["/ip6"], 5);
  // Every cycle that saw no published address yet updated; at least the first.
  EXPECT_GE(requests["/Record.Ddns"], 1);
  EXPECT_GE(requests["/Record.Modify"], 1);
  EXPECT_EQ(requests.size(), 5u);  // nothing but the two lookups and the three operations
  EXPECT_EQ(last.Get(IpFamily::V4), "192.0.2.44");
  EXPECT_EQ(last.Get(IpFamily::V6), "2400:cb00:2048::7");
  EXPECT_TRUE(log.Flush(5s));
  std::fclose(out);
}

}  // namespace
}  // namespace tolva
