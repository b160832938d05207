/*
 * Turns the calling process into one that cannot make threads, by leaving root when it runs as
 * root and lowering RLIMIT_NPROC to 0, then proving the effect with a probe thread that must fail
 * to start. Each step that cannot be taken returns its reason at once, and an empty string means
 * the limit holds.
 */
#include "tests/support/no_threads.h"

#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

#if defined(__SANITIZE_THREAD__)
// GCC announces the thread sanitizer with __SANITIZE_THREAD__, Clang through __has_feature.
constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool threadSanitizer = true;
#else
constexpr bool threadSanitizer = false;
#endif
#else
constexpr bool threadSanitizer = false;
#endif

}  // namespace

std::string ForbidThreads() {
  if (threadSanitizer) {
    return "the thread sanitizer ends a child forked from a process with threads as soon as it "
           "tries to make one, refused or not";
  }
  constexpr uid_t nobody = 65534;
  // setgroups and setgid must come before setuid, since once the user is 65534 the process may no
  // longer change its groups.
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
    return "cannot leave root for uid 65534 (" + std::string(std::strerror(errno)) +
           "), and for root the kernel ignores RLIMIT_NPROC";
  }
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) {
    return "cannot lower RLIMIT_NPROC to 0: " + std::string(std::strerror(errno));
  }
  // Lowering the limit can succeed and still not bind a process that keeps the listed
  // capabilities, so only a refused thread counts as proof.
  pthread_t probe;
  if (pthread_create(
          &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    pthread_join(probe, nullptr);
    return "threads are still made with RLIMIT_NPROC at 0 (the process keeps CAP_SYS_RESOURCE "
           "or CAP_SYS_ADMIN)";
  }
  return "";
}

}  // namespace testsupport
