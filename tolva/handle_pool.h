// tolva/handle_pool.h: the curl handles of one HttpClient while no exchange
// uses them, and when they are closed; used by the HTTP layer alone.
// A handle is taken for one exchange and given back after it, so that
// sequential exchanges reuse one handle and its connections while overlapping
// ones use handles of their own. Acquire() and Release() are safe from many
// threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tolva/curl_handle.h"
#include "tolva/error.h"

namespace tolva {

class HandlePool {
 public:
  using Clock = std::chrono::steady_clock;
  // Handles are made with `setup`; one left unused for longer than
  // `idleLimit` on `now` is closed, unless no other is left.
  HandlePool(HandleSetup setup, Clock::duration idleLimit, std::function<Clock::time_point()> now);
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // The handle given back last, or a new one when none is left. A handle on
  // whose connections anything came while it waited is never handed out: it
  // is closed, and the next one tried; so is one whose stable-source
  // connections no longer have the kernel's choice of source, when
  // `currentSources` asks for them. Fails as CurlHandle::Make() does.
  Result<std::unique_ptr<CurlHandle>> Acquire(bool currentSources);
  // Takes `handle` back after an exchange, whatever its outcome.
  void Release(std::unique_ptr<CurlHandle> handle);

  int Made() const { return made.load(); }  // handles made so far
  int Idle() const;                         // handles waiting now

 private:
  struct Waiting {
    std::unique_ptr<CurlHandle> Handle;
    Clock::time_point Since;  // when it came back
  };
  void takeStale(std::vector<Waiting>& stale);
  static void close(std::vector<Waiting>& stale);

  const HandleSetup setup;
  const Clock::duration idleLimit;
  const std::function<Clock::time_point()> now;
  mutable std::mutex mutex;   // guards idle
  std::vector<Waiting> idle;  // the one given back last at the back
  std::atomic<int> made{0};
};

}  // namespace tolva
