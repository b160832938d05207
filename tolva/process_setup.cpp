#include "tolva/process_setup.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolva {

Error OpenStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since the ones below are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return Error::Fail(std::string("cannot open /dev/null: ") + strerror(errno));
    if (opened != fd) {
      close(opened);
      return Error::Fail("cannot open /dev/null on a standard descriptor");
    }
  }
  return {};
}

Error ForbidCoreDumps() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error::Fail(std::string("cannot forbid core dumps: ") + strerror(errno));
  }
  return {};
}

// musl (the router builds) has one heap with no per-thread arenas and gives
// freed pages back by itself, and has neither call: there the two are empty.
void TuneMemory() {
#ifdef __GLIBC__
  // glibc gives each new thread a heap (arena) of its own, up to eight per
  // core, and keeps them all for the life of the process, each with its own
  // free space. Overlapping cycles run on threads of their own, a few
  // exchanges a minute at most: one heap serves them and keeps the resident
  // memory low (private memory at the floor's, bench/README.md).
  mallopt(M_ARENA_MAX, 1);
  // A fixed threshold turns off glibc's habit of raising it to the size of
  // the largest block freed so far: a big answer's buffers stay mapped on
  // their own and go back to the system when freed, instead of staying
  // resident in the heap (the memory left after a large listing,
  // bench/README.md).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void ReturnFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

Error LimitThreadStacks() {
  // Chosen from the deepest stacks measured in runs of the whole program
  // (bench/README.md), with room for the 64 KiB that the C library lets one
  // call take on the stack (alloca) more than twice over, for paths no run
  // took. The default, 8 MiB of address space per thread, is what a small
  // box's limit on it runs out of first.
  constexpr size_t stackSize = 256 * 1024;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Error::Fail("cannot set the threads' stack size");
  int failed = pthread_attr_setstacksize(&attr, stackSize);
  if (failed == 0) failed = pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  if (failed != 0) {
    return Error::Fail(std::string("cannot set the threads' stack size: ") + strerror(failed));
  }
  return {};
}

}  // namespace tolva
