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
#include <utility>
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

// However the tasks overlap, the ticker runs at most one thread more than the
// tasks running at once. Here the first `held` tasks wait until all of them
// have started, so the last of them to start sees every thread they hold (the
// caller's among them) and the one that waits for the next tick.
TEST(TickerConcurrent, RunsAtMostOneThreadMoreThanTheTasksRunningAtOnce) {
  std::thread([] {}).join();  // a sanitizer's own thread, if any, is there before the list
  for (const int held : {1, 2, 4}) {
    SCOPED_TRACE(held);
    // The ticker's threads are those not in this list; the caller's is one more.
    const std::set<pid_t> before = testsupport::ThreadIds();
    TickerSettings settings;
    settings.Period = 20ms;
    settings.Ticks = held;  // one quick task after the held ones
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int threads = 0;  // the ticker's, as the last held task to start sees them
    RunTicker(
        [&] {
          std::unique_lock<std::mutex> lock(mutex);
          if (++started > held) return;
          if (started == held) threads = testsupport::ThreadsStartedSince(before) + 1;
          changed.notify_all();
          changed.wait_for(lock, 10s, [&] { return started >= held; });
        },
        settings);
    EXPECT_EQ(started, held + 1);
    EXPECT_GE(threads, held);  // each held task on a thread of its own
    EXPECT_LE(threads, held + 1);
  }
}

// Three overlapping tasks need three threads, and a fourth waiting for the
// next tick. The quick tasks after them run on those four, a new thread for
// none, and the two left over end. A quick task that is not back by the next
// tick may take a thread more, as a loaded machine makes it: so each tick
// after the overlap waits until every task is back and every other thread of
// the ticker asleep, and then sleeps until its time on the steady clock.
// That wait can itself outlast the idle limit on a loaded machine, and a
// thread idle for longer may end and be replaced, as the ticker promises: a
// quick task's thread is idle from after its return to no later than the
// next task's start, so a new thread is wrong only when no such gap was
// longer than the limit.
TEST(TickerConcurrent, KeepsItsThreadsForLaterTicksAndEndsTheExtraOnes) {
  std::thread([] {}).join();  // a sanitizer's own thread, if any, is there before the list
  // The ticker's threads are those not in this list, and the caller's: one
  // left by an earlier test may end at any time, and is none of the ticker's.
  const std::set<pid_t> before = testsupport::ThreadIds();
  const pid_t caller = gettid();
  TickerSettings settings;
  settings.Period = 20ms;  // on the real clock: parked threads end after two periods
  settings.Ticks = 40;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<pid_t> tids;
  size_t returned = 0;
  std::vector<int> started;  // threads the ticker has started, during each quick task
  // Each quick task's start and return, on the clock that idle time is measured on.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> quick;
  const auto othersAsleep = [&] {
    std::set<pid_t> ticker = testsupport::ThreadIds();
    std::erase_if(ticker, [&](pid_t id) { return before.contains(id); });
    ticker.insert(caller);
    ticker.erase(gettid());
    return std::all_of(ticker.begin(), ticker.end(), [](pid_t id) {
      const char state = testsupport::ThreadState(id);
      return state == 'S' || state == 'Z' || state == 'X' || state == 0;
    });
  };
  int ticks = 0;  // slept for so far; by one thread at a time
  settings.SleepUntil = [&](Clock::time_point tick) {
    // The first two ticks start the second and third overlapping tasks; from
    // the third on, the tasks before are quick, or let go.
    const bool afterTheOverlap = ++ticks > 2;
    const auto deadline = Clock::now() + 10s;
    while (afterTheOverlap && Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (tids.size() >= 3 && returned == tids.size() && othersAsleep()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_until(tick);
  };
  RunTicker(
      [&] {
        std::unique_lock<std::mutex> lock(mutex);
        tids.push_back(gettid());
        if (tids.size() <= 3) {
          changed.notify_all();
          changed.wait_for(lock, 10s, [&] { return tids.size() >= 3; });
        } else {
          const Clock::time_point start = Clock::now();
          started.push_back(testsupport::ThreadsStartedSince(before));
          quick.emplace_back(start, Clock::now());
        }
        ++returned;
      },
      settings);
  ASSERT_EQ(tids.size(), 41u);
  EXPECT_EQ(std::set<pid_t>(tids.begin(), tids.begin() + 3).size(), 3u);
  bool idledPastTheLimit = false;
  for (size_t i = 1; i < quick.size(); ++i) {
    if (quick[i].first - quick[i - 1].second > IdlePeriods * settings.Period) {
      idledPastTheLimit = true;
    }
  }
  if (!idledPastTheLimit) {
    EXPECT_EQ(std::set<pid_t>(tids.begin(), tids.end()).size(), 4u)
        << "a later tick started a thread";
  }
  // Only the caller's and one other are left: one runs the task, one waits.
  // Not during the last task: once the last tick is taken no thread waits
  // for another, and the one that did may be gone already.
  EXPECT_EQ(*std::min_element(started.end() - 11, started.end() - 1), 1);
  // Every thread it started has ended once it returns; one that has ended may
  // stay listed for a moment (under an emulator, past its join).
  EXPECT_EQ(testsupport::ThreadsLeftSince(before), 0);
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
