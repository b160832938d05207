#include "tests/support/process_counts.h"

#include <dirent.h>

#include <chrono>
#include <thread>

namespace testsupport {
namespace {

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

int CountThreads() { return countEntries("/proc/self/task"); }
int CountDescriptors() { return countEntries("/proc/self/fd"); }

int SettledThreadCount() {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  int count = CountThreads();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    const int now = CountThreads();
    if (now != count) {
      count = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= 50ms) {
      break;
    }
  }
  return count;
}

}  // namespace testsupport
