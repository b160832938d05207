// The ticker where the system gives it no thread at all (a user at its limit
// of processes, no address space for another stack): run in a child process
// that the limit is imposed on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/no_threads.h"
#include "tolva/ticker.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using Clock = TickerSettings::Clock;

// Every task runs on the thread that has the tick, the first one at once. A
// tick that falls during a task is taken when the task ends; of several, the
// ones beyond the first are dropped, as after a stall.
TEST(Ticker, RunsEveryTaskOnTheTickingThreadWhenNoThreadCanBeMade) {
  testsupport::ChildProcess child([](int report) {
    std::string said = testsupport::ForbidThreads();
    if (!said.empty()) {
      said = "skip: " + said;
    } else {
      Clock::time_point now{};
      TickerSettings settings;
      settings.Period = 30s;
      settings.Ticks = 4;
      settings.Now = [&] { return now; };
      settings.SleepUntil = [&](Clock::time_point t) { now = std::max(now, t); };
      const Clock::duration took[] = {45s, 50s, 0s, 0s, 0s};  // the task at each start
      std::set<pid_t> threads;
      size_t runs = 0;
      RunTicker(
          [&] {
            threads.insert(gettid());
            said += std::to_string((now - Clock::time_point{}) / 1s) + " ";
            if (runs < std::size(took)) now += took[runs];
            ++runs;
          },
          settings);
      said += "on " + std::to_string(threads.size()) + " thread(s)";
    }
    (void)!write(report, said.data(), said.size());
  });
  ASSERT_GT(child.Pid(), 0);
  const std::string said = child.Report(20s);
  if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << said.substr(6);
  // Started at 0 s, ticks at 30 s (taken at 45), 60 s (taken at 95; 90 s
  // dropped), 120 s and 150 s.
  EXPECT_EQ(said, "0 45 95 120 150 on 1 thread(s)");
}

}  // namespace
}  // namespace tolva
