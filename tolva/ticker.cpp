#include "tolva/ticker.h"

#include <condition_variable>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>

namespace tolva {
namespace {

using Clock = TickerSettings::Clock;

// Leader and followers. One thread, the leader, sleeps until the next tick;
// the others run tasks or wait, idle, on one condition variable. At its tick
// the leader makes an idle thread the next leader (the caller's first, then
// the one idle for the shortest time), or starts one, and then runs the task
// itself, so no task ever delays a tick. Should no thread be had, the leader
// runs the task without a successor, and whichever thread is first done with
// its task leads next: a tick that fell meanwhile is taken at once, and any
// beyond it are dropped as after a stall. A steady tick thus wakes the leader
// and the follower it hands over to, and nothing wakes between ticks.
//
// Threads other than the caller's that have been idle for IdlePeriods periods
// end, found by the leader at its tick; the caller's, preferred as the next
// leader, stays. Idle time is measured on the steady clock, whatever the
// caller's.
class Ticker {
 public:
  Ticker(const std::function<void()>& task, const TickerSettings& settings)
      : task(task),
        period(settings.Period),
        idleLimit(IdlePeriods * settings.Period),
        now(settings.Now),
        sleepUntil(settings.SleepUntil),
        ticksLeft(settings.Ticks) {
    if (!now) now = [] { return Clock::now(); };
  }

  // Runs the first task at once, on a thread of its own if one is to be had,
  // and then serves the ticks; returns once the last tick's task and every
  // other has ended (never, with Ticks < 0).
  void Run() noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    next = now() + period;
    done = ticksLeft == 0;
    const bool started = start(true) != nullptr;
    if (started && !done) leader = &own;
    lock.unlock();
    serve(own, !started);
    // No thread starts once `done` is set, and every thread ends after its task.
    lock.lock();
    std::list<Worker> all;
    all.splice(all.end(), workers);
    all.splice(all.end(), ended);
    lock.unlock();
    for (Worker& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;  // none for the caller's
    bool idle = false;   // waiting to be made the leader
    bool quit = false;   // idle for too long: end
    Clock::time_point idleSince;
  };

  void serve(Worker& w, bool hasTask) noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (hasTask) {
        std::list<Worker> ending;
        ending.swap(ended);
        lock.unlock();
        wake.notify_all();  // after the unlock, so that the woken need not wait for the lock
        for (Worker& e : ending) e.thread.join();  // told to end at this tick: soon done
        // Nothing thrown may end the process: a task that could not go on (out
        // of memory, say) ends, and the next tick starts afresh.
        try {
          task();
        } catch (...) {
        }
        lock.lock();
        hasTask = false;
        if (leader == nullptr && !done) leader = &w;  // no thread was had for the next tick
      }
      if (done || w.quit) return;
      if (leader == &w) {
        lead(lock);
        hasTask = true;
        continue;
      }
      w.idle = true;
      w.idleSince = Clock::now();
      wake.wait(lock, [&] { return leader == &w || w.quit || done; });
    }
  }

  // Sleeps until the next tick, takes it and hands the lead on; the caller
  // wakes the idle threads. Under the lock, which it lets go while it sleeps:
  // only the leader reads or moves `next`.
  void lead(std::unique_lock<std::mutex>& lock) noexcept {
    const Clock::time_point tick = next;
    lock.unlock();
    if (sleepUntil) {
      sleepUntil(tick);
    } else {
      std::this_thread::sleep_until(tick);
    }
    lock.lock();
    const Clock::time_point current = now();
    next += period;
    // After a stall (a suspended machine, say) the missed ticks are dropped.
    if (next <= current) next += ((current - next) / period + 1) * period;
    leader = nullptr;
    if (ticksLeft > 0 && --ticksLeft == 0) {
      done = true;
    } else {
      endIdle();
      leader = successor();
    }
  }

  // The next leader: an idle thread, else a new one; null when none is to be had.
  Worker* successor() noexcept {
    Worker* best = own.idle ? &own : nullptr;
    for (Worker& w : workers) {
      if (best != &own && w.idle && (best == nullptr || w.idleSince > best->idleSince)) best = &w;
    }
    if (best == nullptr) return start(false);
    best->idle = false;
    return best;
  }

  // Tells the threads idle for longer than `idleLimit` to end; the next thread
  // to run a task joins them.
  void endIdle() noexcept {
    const Clock::time_point current = Clock::now();
    for (auto it = workers.begin(); it != workers.end();) {
      const auto following = std::next(it);
      if (it->idle && current - it->idleSince > idleLimit) {
        it->idle = false;
        it->quit = true;
        ended.splice(ended.end(), workers, it);
      }
      it = following;
    }
  }

  // Starts a thread, to run the task at once when `withTask` and otherwise to
  // wait for its turn to lead. Under the lock. Null when no thread or no
  // memory is to be had.
  Worker* start(bool withTask) noexcept {
    Worker* w = nullptr;
    try {
      w = &workers.emplace_back();
      w->thread = std::thread([this, w, withTask] { serve(*w, withTask); });
      return w;
    } catch (const std::exception&) {
      if (w != nullptr) workers.pop_back();
      return nullptr;
    }
  }

  const std::function<void()>& task;
  const Clock::duration period;
  const Clock::duration idleLimit;
  std::function<Clock::time_point()> now;
  const std::function<void(Clock::time_point)> sleepUntil;  // empty: the steady clock's
  std::mutex mutex;  // guards everything below, and every worker's fields but its thread
  std::condition_variable wake;  // idle threads wait here to lead or to end
  long ticksLeft;                // < 0: forever
  bool done = false;             // the last tick is taken: every thread ends after its task
  Clock::time_point next;        // the tick the leader sleeps until
  Worker* leader = nullptr;      // null while a task runs that found no thread to lead next
  Worker own;                    // the caller's thread
  std::list<Worker> workers;     // every other thread that runs
  std::list<Worker> ended;       // told to end, not yet joined
};

}  // namespace

void RunTicker(const std::function<void()>& task, const TickerSettings& settings) {
  Ticker ticker(task, settings);
  ticker.Run();
}

}  // namespace tolva
