#include "tolva/ticker.h"

#include <semaphore.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tolva {
namespace {

// The threads that run the tasks. A thread that has finished its task parks
// and takes the next one, so that a steady tick hands its task over instead of
// starting and joining a thread. The most recently parked thread is taken
// first, so the ones left over from a burst of overlapping tasks stay unused;
// a tick that finds one parked for longer than `idleLimit` ends it. Parked
// threads wait without a deadline: nothing wakes between ticks. They wait on a
// semaphore rather than a condition variable, whose wait takes the mutex back
// in a way that makes the next unlock a system call: a hand-over is then one
// call on each side.
class TaskThreads {
 public:
  TaskThreads(const std::function<void()>& task, std::chrono::steady_clock::duration idleLimit)
      : task(task), idleLimit(idleLimit) {}
  ~TaskThreads() { JoinAll(); }

  // Hands the task to a parked thread, or starts a new thread when none is
  // parked. Never throws: a task that cannot be started is lost.
  void Start() noexcept {
    joinEnded();
    Worker* taken = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!parked.empty()) {
        taken = parked.back();
        parked.pop_back();
        taken->go = true;
      }
      // The oldest parked are at the front: end those idle for too long.
      const auto now = std::chrono::steady_clock::now();
      size_t expired = 0;
      for (; expired < parked.size() && now - parked[expired]->parkedSince > idleLimit; ++expired) {
        parked[expired]->quit = true;
        sem_post(&parked[expired]->wake);
      }
      parked.erase(parked.begin(), parked.begin() + static_cast<std::ptrdiff_t>(expired));
    }
    // Woken after the lock is let go, so that it does not wait for it.
    if (taken != nullptr) {
      sem_post(&taken->wake);
    } else {
      startThread();
    }
  }

  // Waits until every task handed over has ended, then ends every thread.
  void JoinAll() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      for (Worker* w : parked) sem_post(&w->wake);
      parked.clear();
    }
    for (Worker& w : workers) {
      if (w.thread.joinable()) w.thread.join();
    }
    workers.clear();
  }

 private:
  struct Worker {
    Worker() { sem_init(&wake, 0, 0); }
    ~Worker() { sem_destroy(&wake); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    std::thread thread;
    sem_t wake;          // posted once go, quit or stopping is set, to end its parking
    bool go = false;     // a task was handed to this thread
    bool quit = false;   // it was parked for too long: end
    bool ended = false;  // its loop has returned: join it
    std::chrono::steady_clock::time_point parkedSince;
  };

  void startThread() noexcept {
    Worker* w = nullptr;
    try {
      std::lock_guard<std::mutex> lock(mutex);
      w = &workers.emplace_back();
      w->go = true;
    } catch (const std::exception&) {
      return;  // no memory for the thread's bookkeeping: the task is lost
    }
    try {
      w->thread = std::thread([this, w] { run(*w); });
    } catch (const std::exception&) {
      // No thread to be had: the task is lost.
      std::lock_guard<std::mutex> lock(mutex);
      workers.pop_back();
    }
  }

  void run(Worker& w) noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    while (w.go) {
      w.go = false;
      lock.unlock();
      // Nothing thrown may end the process: a task that could not go on (out
      // of memory, say) ends, and the next tick starts afresh.
      try {
        task();
      } catch (...) {
      }
      lock.lock();
      if (stopping) break;
      w.parkedSince = std::chrono::steady_clock::now();
      try {
        parked.push_back(&w);
      } catch (const std::exception&) {
        break;  // no room on the list: end rather than wait unseen
      }
      lock.unlock();
      // Whoever posts has set go, quit or stopping first, under the lock.
      while (sem_wait(&w.wake) != 0 && errno == EINTR) {
      }
      lock.lock();
    }
    w.ended = true;
  }

  // Joins the threads that ended on their own since the last call; they have
  // left their loop, so no join waits for long.
  void joinEnded() noexcept {
    std::list<Worker> ended;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = workers.begin(); it != workers.end();) {
        const auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), workers, it);
        it = next;
      }
    }
    for (Worker& w : ended) w.thread.join();
  }

  const std::function<void()>& task;
  const std::chrono::steady_clock::duration idleLimit;
  std::mutex mutex;             // guards workers, parked, stopping, and each worker's flags
  std::list<Worker> workers;    // every thread not yet joined
  std::vector<Worker*> parked;  // waiting for a task, the most recently parked at the back
  bool stopping = false;
};

}  // namespace

void RunTicker(const std::function<void()>& task, const TickerSettings& settings) {
  using Clock = TickerSettings::Clock;
  std::function<Clock::time_point()> now = settings.Now;
  if (!now) now = [] { return Clock::now(); };
  std::function<void(Clock::time_point)> sleepUntil = settings.SleepUntil;
  if (!sleepUntil) sleepUntil = [](Clock::time_point t) { std::this_thread::sleep_until(t); };

  TaskThreads threads(task, 2 * settings.Period);
  threads.Start();
  Clock::time_point next = now() + settings.Period;
  for (long tick = 0; settings.Ticks < 0 || tick < settings.Ticks; ++tick) {
    sleepUntil(next);
    threads.Start();
    next += settings.Period;
    const Clock::time_point current = now();
    if (next <= current) {
      next += ((current - next) / settings.Period + 1) * settings.Period;
    }
  }
  threads.JoinAll();
}

}  // namespace tolva
