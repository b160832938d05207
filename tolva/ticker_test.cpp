#include "tolva/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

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
