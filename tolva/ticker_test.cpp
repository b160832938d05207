#include "tolva/ticker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/process_counts.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using Clock = TickerSettings::Clock;

// A clock that each sleep moves to the time slept for, so no test waits.
struct FakeClock {
  Clock::time_point now{};
  std::vector<Clock::time_point> wakes;
  void Install(TickerSettings& settings) {
    settings.Now = [this] { return now; };
    settings.SleepUntil = [this](Clock::time_point t) {
      now = std::max(now, t);
      wakes.push_back(now);
    };
  }
};

TEST(Ticker, KeepsItsRhythmAndDropsTicksMissedDuringAStall) {
  FakeClock clock;
  TickerSettings settings;
  settings.Period = 30s;
  settings.Ticks = 5;
  clock.Install(settings);
  const auto sleep = settings.SleepUntil;
  settings.SleepUntil = [&](Clock::time_point t) {
    sleep(t);
    if (clock.wakes.size() == 3) clock.now += 300s;  // the third sleep overruns by ten periods
  };
  std::atomic<int> runs{0};
  RunTicker([&] { ++runs; }, settings);
  EXPECT_EQ(runs.load(), 6);  // one at once, one per tick
  const Clock::time_point start{};
  EXPECT_EQ(clock.wakes, (std::vector<Clock::time_point>{start + 30s, start + 60s, start + 90s,
                                                         start + 420s, start + 450s}));
}

TEST(TickerConcurrent, StartsEveryTaskWithoutWaitingForTheOnesBefore) {
  FakeClock clock;
  TickerSettings settings;
  settings.Ticks = 3;
  clock.Install(settings);
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  // Each task waits until all four have started: the ticker must not wait for one.
  RunTicker(
      [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return release || started == 4; });
        release = true;
        changed.notify_all();
      },
      settings);
  EXPECT_EQ(started, 4);
  EXPECT_TRUE(release);
}

// Three overlapping tasks need three threads. The quick tasks after them run
// on those, a new thread for none, and the two left unused end.
TEST(TickerConcurrent, HandsTicksToParkedThreadsAndEndsTheExtraOnes) {
  std::thread([] {}).join();  // a sanitizer's own thread, if any, is there before the count
  const int threadsBefore = testsupport::CountThreads();
  TickerSettings settings;
  settings.Period = 20ms;  // on the real clock: parked threads end after two periods
  settings.Ticks = 40;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<pid_t> tids;
  std::vector<int> threads;  // of the process, during each quick task
  RunTicker(
      [&] {
        std::unique_lock<std::mutex> lock(mutex);
        tids.push_back(gettid());
        if (tids.size() <= 3) {
          changed.notify_all();
          changed.wait_for(lock, 10s, [&] { return tids.size() >= 3; });
        } else {
          threads.push_back(testsupport::CountThreads());
        }
      },
      settings);
  ASSERT_EQ(tids.size(), 41u);
  const std::set<pid_t> first(tids.begin(), tids.begin() + 3);
  EXPECT_EQ(first.size(), 3u);
  for (size_t i = 3; i < tids.size(); ++i) {
    EXPECT_TRUE(first.count(tids[i])) << "task " << i << " ran on a new thread";
  }
  // Only the thread running the task is left beside the ticker's.
  EXPECT_EQ(*std::min_element(threads.end() - 10, threads.end()), threadsBefore + 1);
  // A thread that has ended may stay listed for a moment (under an emulator
  // past its join), so the count is taken once it holds still.
  EXPECT_EQ(testsupport::SettledThreadCount(), threadsBefore);
}

TEST(Ticker, ATaskThatThrowsEndsOnlyItself) {
  FakeClock clock;
  TickerSettings settings;
  settings.Ticks = 2;
  clock.Install(settings);
  std::atomic<int> runs{0};
  RunTicker(
      [&] {
        if (++runs == 1) throw std::runtime_error("the first task fails");
      },
      settings);
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace tolva
