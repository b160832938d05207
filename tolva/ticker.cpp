#include "tolva/ticker.h"

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tolva {
namespace {

using Clock = TickerSettings::Clock;

// The threads that take the ticks, the ticker's own among them. Between
// tasks, one thread waits with a deadline for the next tick (it holds the
// first turn) and another for the tick after it (the second turn). At its tick
// the first turn's thread wakes, takes the tick and runs the task, and the
// second turn's thread now holds the first turn, its deadline already right:
// a steady tick wakes one thread, on its own timer, and hands nothing over. A
// thread that has finished its task takes a free turn, or parks without a
// deadline when both are held. When no idle thread can take the first turn as
// a tick is taken, a parked one is woken for it, or a new thread started, so
// the next tick always has a thread waiting for it before a task starts and no
// task can delay a tick. Parked threads end once idle for `idleLimit`; the
// caller's own never parks.
//
// With a sleep of the caller's (tests), only the first turn's thread sleeps,
// through that sleep, and the second turn's thread waits without a deadline
// until it is woken for its turn. The caller's clock is read only by the
// thread that sleeps on it; how long a thread has been idle is measured on
// the steady clock.
class Rota {
 public:
  Rota(const std::function<void()>& task, const TickerSettings& settings)
      : task(task),
        period(settings.Period),
        idleLimit(2 * settings.Period),
        now(settings.Now),
        sleepUntil(settings.SleepUntil),
        ticksLeft(settings.Ticks) {
    if (!now) now = [] { return Clock::now(); };
  }

  // Starts the first task at once and serves the ticks on the calling thread;
  // returns after the last tick, once every task has ended (never, with
  // Ticks < 0).
  void Run() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex);
      next = now() + period;
      if (ticksLeft == 0) {
        done = true;
      } else {
        first = &own;
      }
      startThread(true);  // a task that cannot be started is lost
    }
    serve(own);
    // Every thread still waiting was woken when the last tick was taken, and
    // every running task ends its thread when it returns. A thread may still
    // be joining others that ended before: it is joined in turn.
    for (;;) {
      std::list<Worker> all;
      {
        std::lock_guard<std::mutex> lock(mutex);
        all.splice(all.end(), workers);
      }
      if (all.empty()) break;
      for (Worker& w : all) {
        if (w.thread.joinable()) w.thread.join();
      }
    }
  }

 private:
  enum class Turn { None, First, Second };

  struct Worker {
    Worker() { sem_init(&wake, 0, 0); }
    ~Worker() { sem_destroy(&wake); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    std::thread thread;    // none for the ticker's own
    sem_t wake;            // posted when its turn, its deadline or `done` changed
    bool untimed = false;  // waits without a deadline: post it when its turn comes
    bool go = false;       // it has taken a tick: run the task
    bool quit = false;     // parked for too long: end
    bool ended = false;    // its loop has returned: join it
    Clock::time_point parkedSince;
  };

  // None: running its task, or parked. Under the lock.
  Turn turnOf(const Worker& w) const {
    return &w == first ? Turn::First : &w == second ? Turn::Second : Turn::None;
  }

  void serve(Worker& w) noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (w.go) {
        w.go = false;
        const bool reap = !done;  // once done, Run joins every thread
        lock.unlock();
        if (reap) joinEnded();
        // Nothing thrown may end the process: a task that could not go on (out
        // of memory, say) ends, and the next tick starts afresh.
        try {
          task();
        } catch (...) {
        }
        lock.lock();
        if (!settle(w)) break;
        continue;
      }
      if (w.quit || done) break;
      // With a sleep of the caller's, each tick is slept for, as the caller
      // expects; on the steady clock a tick already due is taken at once.
      if (&w == first && !sleepUntil && now() >= next) {
        take(w);
        continue;
      }
      wait(w, lock);
    }
    w.ended = true;  // under the lock, as joinEnded reads it
  }

  // Waits, with the lock let go, until its turn's tick or a post.
  void wait(Worker& w, std::unique_lock<std::mutex>& lock) noexcept {
    const bool fakeSleep = static_cast<bool>(sleepUntil);
    const Turn turn = turnOf(w);
    if (turn == Turn::First && fakeSleep) {
      // Only the first turn's thread takes a tick, so `next` and its turn stay
      // as they are while it sleeps; a thread done with its task meanwhile
      // takes the second turn.
      const Clock::time_point tick = next;
      lock.unlock();
      sleepUntil(tick);
      lock.lock();
      take(w);  // the caller's sleep ends at the tick, whatever its clock says
      return;
    }
    const Clock::time_point deadline = turn == Turn::First ? next : next + period;
    // The second turn's tick has come before the first was taken (its thread
    // is late): wait for the hand-over rather than spin.
    const bool untimed =
        turn == Turn::None || (turn == Turn::Second && (fakeSleep || now() >= deadline));
    w.untimed = untimed;  // read by whoever posts, under the lock
    lock.unlock();
    if (untimed) {
      while (sem_wait(&w.wake) != 0 && errno == EINTR) {
      }
    } else {
      const auto since = deadline.time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      timespec ts{};
      ts.tv_sec = static_cast<time_t>(secs.count());
      ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - secs).count());
      // The steady clock is CLOCK_MONOTONIC. Woken early, the loop looks again.
      sem_clockwait(&w.wake, CLOCK_MONOTONIC, &ts);
    }
    lock.lock();
    w.untimed = false;
  }

  // `w` holds the first turn and its tick has come: it takes the tick, and the
  // first turn of the next one goes to another thread. Under the lock.
  void take(Worker& w) noexcept {
    first = nullptr;
    w.go = true;
    const Clock::time_point current = now();
    const Clock::time_point following = next + period;  // the second turn's deadline
    next += period;
    // After a stall (a suspended machine, say) the missed ticks are dropped.
    if (next <= current) next += ((current - next) / period + 1) * period;
    if (ticksLeft > 0) --ticksLeft;
    expireParked();
    if (ticksLeft == 0) {
      finish();
      return;
    }
    Worker* h = second;
    second = nullptr;
    if (h != nullptr) {
      // Waiting for the tick after this one, its deadline is right unless
      // ticks were dropped, or it waits without one.
      if (h->untimed || following != next) post(*h);
    } else if (!parked.empty()) {
      h = parked.back();
      parked.pop_back();
      post(*h);
    } else {
      // No thread to be had: the first thread done with its task takes the
      // turn, and the tick comes late.
      h = startThread(false);
    }
    first = h;
  }

  // After its task: `w` takes a free turn, or parks. False when it is to end.
  bool settle(Worker& w) noexcept {
    if (done) return false;
    if (first == nullptr) {
      first = &w;
    } else if (second == nullptr) {
      second = &w;
    } else if (&w == &own) {
      // The caller's thread never parks, so that the threads left after a
      // burst are it and one other: it takes the second turn over.
      Worker* displaced = second;
      second = &w;
      park(*displaced);
      post(*displaced);
    } else {
      park(w);
    }
    return true;
  }

  void park(Worker& w) noexcept {
    w.parkedSince = Clock::now();
    parked.push_back(&w);  // never allocates: room was made as each thread started
  }

  // The last tick is taken: every waiting thread ends. Under the lock.
  void finish() noexcept {
    done = true;
    for (Worker* h : {first, second}) {
      if (h != nullptr) post(*h);
    }
    for (Worker* h : parked) post(*h);
    first = second = nullptr;
    parked.clear();
  }

  // Ends the threads parked for longer than `idleLimit`, the oldest first.
  void expireParked() noexcept {
    const Clock::time_point current = Clock::now();
    size_t expired = 0;
    for (; expired < parked.size() && current - parked[expired]->parkedSince > idleLimit;
         ++expired) {
      parked[expired]->quit = true;
      post(*parked[expired]);
    }
    parked.erase(parked.begin(), parked.begin() + static_cast<std::ptrdiff_t>(expired));
  }

  static void post(Worker& w) noexcept {
    w.untimed = false;
    sem_post(&w.wake);
  }

  // Starts a thread (running the task at once when `go`); the caller gives it
  // its turn, if any. Under the lock. Null when no thread or no memory is to
  // be had.
  Worker* startThread(bool go) noexcept {
    Worker* w = nullptr;
    try {
      parked.reserve(workers.size() + 2);  // so that parking never allocates
      w = &workers.emplace_back();
    } catch (const std::exception&) {
      return nullptr;
    }
    w->go = go;
    try {
      w->thread = std::thread([this, w] { serve(*w); });
    } catch (const std::exception&) {
      workers.pop_back();
      return nullptr;
    }
    return w;
  }

  // Joins the threads that ended on their own since the last call; they have
  // left their loop, so no join waits for long.
  void joinEnded() noexcept {
    std::list<Worker> ended;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = workers.begin(); it != workers.end();) {
        const auto following = std::next(it);
        if (it->ended) ended.splice(ended.end(), workers, it);
        it = following;
      }
    }
    for (Worker& w : ended) w.thread.join();
  }

  const std::function<void()>& task;
  const Clock::duration period;
  const Clock::duration idleLimit;
  std::function<Clock::time_point()> now;
  const std::function<void(Clock::time_point)> sleepUntil;  // empty: wait on the steady clock
  std::mutex mutex;  // guards everything below, and each worker's fields but its thread
  long ticksLeft;    // < 0: forever
  bool done = false;
  Clock::time_point next;       // the tick to be taken next
  Worker* first = nullptr;      // holds the first turn: waits for `next`
  Worker* second = nullptr;     // holds the second: waits for the tick after it
  std::vector<Worker*> parked;  // wait for a turn, the most recently parked at the back
  Worker own;                   // the ticker's own thread
  std::list<Worker> workers;    // every other thread not yet joined
};

}  // namespace

void RunTicker(const std::function<void()>& task, const TickerSettings& settings) {
  Rota rota(task, settings);
  rota.Run();
}

}  // namespace tolva
