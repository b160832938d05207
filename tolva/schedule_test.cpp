#include "tolva/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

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
  settings.EchoUrl = server.Url("/ip");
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
  EXPECT_EQ(last.Get(), "192.0.2.44");
  EXPECT_TRUE(log.Flush(5s));  // its writer is done with `out`
  std::fclose(out);
}

}  // namespace
}  // namespace tolva
