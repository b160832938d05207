#include "tolva/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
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
  std::atomic<int> inFlight{0}, mostInFlight{0};
  // The echo answer takes longer than a period, so cycles must overlap.
  LoopbackServer server({}, [&](const Request& r) {
    Response out;
    if (r.Target == "/ip") {
      const int now = ++inFlight;
      int seen = mostInFlight.load();
      while (now > seen && !mostInFlight.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(120ms);
      --inFlight;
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
  settings.EchoUrl = server.Url("/ip");
  settings.ApiBase = server.Url("/");

  const auto start = std::chrono::steady_clock::now();
  RunSchedule(config, http, log, last, settings);
  const auto took = std::chrono::steady_clock::now() - start;

  int lookups = 0;
  for (const Request& r : server.Requests()) lookups += r.Target == "/ip";
  EXPECT_EQ(lookups, 7);  // one at once, one per tick
  EXPECT_GE(mostInFlight.load(), 2);
  // Six ticks of 50 ms and the last cycle's 120 ms; waiting for each cycle
  // would take 7 x 170 ms.
  EXPECT_LT(took, 900ms);
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(last.Get(), "192.0.2.44");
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
  Config config{"1,t", {{"a.test", "www", RecordType::AAAA}, {"a.test", "www", RecordType::A}}};
  HttpClient http(testsupport::NoEnvironment());
  FILE* out = std::tmpfile();
  Logger log(fileno(out));
  LastPublicIp last, lastIpv6;
  ScheduleSettings settings;
  settings.Period = 20ms;
  settings.Ticks = 4;
  settings.EchoUrl = server.Url("/ip4");
  settings.Ipv6EchoUrl = server.Url("/ip6");
  settings.ApiBase = server.Url("/");
  RunSchedule(config, http, log, last, lastIpv6, settings);

  std::map<std::string, int> requests;
  for (const Request& r : server.Requests()) ++requests[r.Target];
  EXPECT_EQ(requests["/ip4"], 5);  // one at once, one per tick
  EXPECT_EQ(requests["/ip6"], 5);
  // Every cycle that saw no published address yet updated; at least the first.
  EXPECT_GE(requests["/Record.Ddns"], 1);
  EXPECT_GE(requests["/Record.Modify"], 1);
  EXPECT_EQ(requests.size(), 5u);  // nothing but the two lookups and the three operations
  EXPECT_EQ(last.Get(), "192.0.2.44");
  EXPECT_EQ(lastIpv6.Get(), "2400:cb00:2048::7");
  EXPECT_TRUE(log.Flush(5s));
  std::fclose(out);
}

}  // namespace
}  // namespace tolva
