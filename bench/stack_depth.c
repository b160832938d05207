// bench/stack_depth.c: the deepest stack each thread of a program used, for
// choosing the stack size its threads start with.
//
// Preloaded (LD_PRELOAD), it stands in for pthread_create. Each new thread
// first fills the unused part of its stack with a pattern, then runs as it
// would have. The depth is the distance from the top of the stack (where the
// C library also keeps the thread's TLS and its descriptor) to the lowest byte
// that no longer holds the pattern. It is read when a thread returns, and for
// the threads still running when the program is sent SIGTERM, which then ends
// the program (the handler formats and writes with calls that are not
// async-signal-safe, which a measuring run that ends there can afford). Each
// depth goes to the file named by STACK_DEPTH_OUT as a line "library:symbol
// depth-in-bytes" for the thread's start routine, as dladdr names it:
// std::thread's threads all start in libstdc++, libcurl's name lookups in
// libcurl, neither under a symbol it exports ("?"). The fill leaves the 4 KiB
// below the filling frame alone, so a depth is at most that much too large.
//
// bench/memory_limits.py stacks runs the program so; by hand:
//   STACK_DEPTH_OUT=/tmp/depths LD_PRELOAD=build/gcc/bench/stack_depth.so build/gcc/tolva/tolva -c
//   ...
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kPattern = 0x5a, kSlack = 4096, kMaxThreads = 256 };

typedef void* (*Routine)(void*);
typedef int (*Create)(pthread_t*, const pthread_attr_t*, Routine, void*);

struct Start {
  Routine routine;
  void* arg;
};

// The stacks of the threads that run now; a slot is free when `low` is 0.
static struct Live {
  uintptr_t low, high;
  Routine routine;
} live[kMaxThreads];
static pthread_mutex_t liveMutex = PTHREAD_MUTEX_INITIALIZER;  // guards live

static size_t depthOf(uintptr_t low, uintptr_t high) {
  const unsigned char* p = (const unsigned char*)low;
  while ((uintptr_t)p < high && *p == kPattern) ++p;
  return high - (uintptr_t)p;
}

static void report(Routine routine, size_t depth) {
  const char* path = getenv("STACK_DEPTH_OUT");
  if (path == NULL) return;
  void* address;  // ISO C has no cast between function and object pointers
  memcpy(&address, &routine, sizeof address);
  Dl_info info;
  const int found = dladdr(address, &info);
  const char* file = found && info.dli_fname ? strrchr(info.dli_fname, '/') : NULL;
  const char* name = found && info.dli_sname ? info.dli_sname : "?";
  char line[512];
  const int n = snprintf(line, sizeof line, "%s:%s %zu\n", file ? file + 1 : "?", name, depth);
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

static void onTerm(int sig) {
  (void)sig;
  // The threads are stopped only in the sense that the program ends now;
  // their stacks stay mapped while this reads them.
  for (int i = 0; i < kMaxThreads; ++i) {
    if (live[i].low != 0) report(live[i].routine, depthOf(live[i].low, live[i].high));
  }
  _exit(0);
}

__attribute__((noinline)) static void fill(uintptr_t low, uintptr_t below) {
  if (below > low) memset((void*)low, kPattern, below - low);
}

static void* trampoline(void* raw) {
  struct Start start = *(struct Start*)raw;
  free(raw);
  pthread_attr_t attr;
  void* addr = NULL;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  const uintptr_t low = (uintptr_t)addr, high = low + size;
  volatile char here = 0;
  fill(low, (uintptr_t)&here - kSlack);
  int slot = -1;
  pthread_mutex_lock(&liveMutex);
  for (int i = 0; i < kMaxThreads && slot < 0; ++i) {
    if (live[i].low == 0) {
      slot = i;
      live[i].low = low, live[i].high = high, live[i].routine = start.routine;
    }
  }
  pthread_mutex_unlock(&liveMutex);
  void* result = start.routine(start.arg);
  report(start.routine, depthOf(low, high));
  if (slot >= 0) {
    pthread_mutex_lock(&liveMutex);
    live[slot].low = 0;
    pthread_mutex_unlock(&liveMutex);
  }
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, Routine routine, void* arg) {
  static Create real;
  if (real == NULL) {
    void* found = dlsym(RTLD_NEXT, "pthread_create");
    if (found == NULL) return EAGAIN;
    memcpy(&real, &found, sizeof real);
    signal(SIGTERM, onTerm);
  }
  struct Start* start = malloc(sizeof *start);
  if (start == NULL) return EAGAIN;
  start->routine = routine, start->arg = arg;
  const int err = real(thread, attr, trampoline, start);
  if (err != 0) free(start);
  return err;
}
