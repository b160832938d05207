#include "tolva/ticker.h"

#include <atomic>
#include <list>
#include <memory>
#include <thread>

namespace tolva {
namespace {

// The threads of the tasks in flight. Finished ones are joined on the next
// tick, so nothing idle stays behind.
class TaskThreads {
 public:
  ~TaskThreads() { JoinAll(); }

  // Never throws: a task that cannot be started is lost.
  void Start(const std::function<void()>& task) noexcept {
    Reap();
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      running.push_back({std::thread(), done});
      running.back().thread = std::thread([task, done] {
        // Nothing thrown may end the process: a task that could not go on
        // (out of memory, say) ends, and the next tick starts afresh.
        try {
          task();
        } catch (...) {
        }
        done->store(true);
      });
    } catch (const std::exception&) {
      if (!running.empty() && !running.back().thread.joinable()) running.pop_back();
    }
  }

  void Reap() {
    for (auto it = running.begin(); it != running.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }

  void JoinAll() {
    for (Task& t : running) t.thread.join();
    running.clear();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> running;
};

}  // namespace

void RunTicker(const std::function<void()>& task, const TickerSettings& settings) {
  using Clock = TickerSettings::Clock;
  std::function<Clock::time_point()> now = settings.Now;
  if (!now) now = [] { return Clock::now(); };
  std::function<void(Clock::time_point)> sleepUntil = settings.SleepUntil;
  if (!sleepUntil) sleepUntil = [](Clock::time_point t) { std::this_thread::sleep_until(t); };

  TaskThreads threads;
  threads.Start(task);
  Clock::time_point next = now() + settings.Period;
  for (long tick = 0; settings.Ticks < 0 || tick < settings.Ticks; ++tick) {
    sleepUntil(next);
    threads.Start(task);
    next += settings.Period;
    const Clock::time_point current = now();
    if (next <= current) {
      next += ((current - next) / settings.Period + 1) * settings.Period;
    }
  }
  threads.JoinAll();
}

}  // namespace tolva
