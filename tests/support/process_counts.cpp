#include "tests/support/process_counts.h"

#include <dirent.h>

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

}  // namespace testsupport
