#include "tolva/handle_pool.h"

#include <new>
#include <utility>

#include "tolva/process_setup.h"

namespace tolva {
namespace {

// Beyond these, a handle given back is closed at once: more exchanges than
// this never overlap in a daemon of a few exchanges a minute.
constexpr size_t idleHandlesKept = 8;

}  // namespace

HandlePool::HandlePool(HandleSetup s, Clock::duration limit,
                       std::function<Clock::time_point()> clock)
    : setup(s), idleLimit(limit), now(std::move(clock)) {
  idle.reserve(idleHandlesKept);  // so that giving a handle back never allocates
}

HandlePool::~HandlePool() = default;

int HandlePool::Idle() const {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(idle.size());
}

// After a burst of overlapping exchanges the pool shrinks back to the one
// handle that sequential exchanges need: the handles past the idle limit are
// moved out, to be closed once the lock is let go. Called with the lock held.
void HandlePool::takeStale(std::vector<Waiting>& stale) {
  // The oldest are at the front; the one given back last is never past the
  // limit when it comes back, and is never left waiting when it is taken.
  const Clock::time_point at = now();
  size_t n = 0;
  while (n < idle.size() && at - idle[n].Since > idleLimit) ++n;
  if (n == 0) return;
  try {
    stale.reserve(n);
  } catch (const std::bad_alloc&) {
    return;  // they go on a later call
  }
  for (size_t i = 0; i < n; ++i) stale.push_back(std::move(idle[i]));
  idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n));
}

void HandlePool::close(std::vector<Waiting>& stale) {
  if (stale.empty()) return;
  stale.clear();
  // What they held (connection buffers, TLS state) lies scattered through the
  // heap among blocks still in use; without this the footprint of a burst
  // would stay.
  ReturnFreeMemory();
}

Result<std::unique_ptr<CurlHandle>> HandlePool::Acquire(bool currentSources) {
  std::unique_ptr<CurlHandle> reused;
  // Each turn takes a handle out of the pool, so the loop ends once the pool
  // is empty, however many of them heard something while they waited.
  for (size_t turn = 0; turn <= idleHandlesKept && !reused; ++turn) {
    std::vector<Waiting> stale;  // closed after the lock is let go
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (idle.empty()) break;
      reused = std::move(idle.back().Handle);
      idle.pop_back();
      takeStale(stale);
    }
    close(stale);
    // Its connections go with it. What it held is not given back to the
    // system here: the exchange, on the handle it makes or takes instead, soon
    // needs as much.
    if (reused->HeardSinceLastRequest() || (currentSources && !reused->StableSourcesCurrent())) {
      reused.reset();
    }
  }
  if (reused) return {std::move(reused), {}};
  Result<std::unique_ptr<CurlHandle>> made = CurlHandle::Make(setup);
  if (!made.Err) ++this->made;
  return made;
}

void HandlePool::Release(std::unique_ptr<CurlHandle> handle) {
  if (handle->Clear()) return;  // a handle in doubt is closed
  std::vector<Waiting> stale;   // closed after the lock is let go
  {
    std::lock_guard<std::mutex> lock(mutex);
    takeStale(stale);
    if (idle.size() < idleHandlesKept) idle.push_back({std::move(handle), now()});
  }
  close(stale);
}

}  // namespace tolva
