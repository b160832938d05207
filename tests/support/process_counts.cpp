/*
 * Reads /proc/self to count and list the process's threads and open descriptors, so that a test
 * can take a snapshot before some work and then count what was started, opened or closed since.
 * Threads are kept as sets of ids and descriptors as "number target" strings, so a number reused
 * for another file counts as new. The LeftSince forms poll every 5 ms until nothing new remains or
 * the wait runs out.
 */
#include "tests/support/process_counts.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {
namespace {

// Every entry is counted, "." and ".." included, and for /proc/self/fd also the descriptor opendir
// holds, so a count is only meaningful against another count taken the same way.
int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Waits, polling, until `count()` is 0 or `wait` has passed; its last value.
template <typename Count>
int untilNone(Count count, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int left = count();
  // The count is taken once before the loop, so a result of 0 returns with no sleep at all.
  while (left != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    left = count();
  }
  return left;
}

}  // namespace

int CountThreads() { return countEntries("/proc/self/task"); }
int CountDescriptors() { return countEntries("/proc/self/fd"); }

std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      // Skips "." and ".."; every other name in task is a numeric thread id.
      if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atol(e->d_name)));
    }
    closedir(d);
  }
  return ids;
}

int ThreadsStartedSince(const std::set<pid_t>& before) {
  const std::set<pid_t> now = ThreadIds();
  return static_cast<int>(
      std::count_if(now.begin(), now.end(), [&](pid_t id) { return !before.contains(id); }));
}

char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  // "tid (name) S ...": the name may hold anything, a ')' too.
  const size_t end = text.rfind(')');
  // The state letter sits two places after the last ')': for "12 (a) b) S 1" that gives 'S'. A
  // missing file or a line too short gives 0.
  return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : 0;
}

int ThreadsLeftSince(const std::set<pid_t>& before, std::chrono::milliseconds wait) {
  return untilNone([&] { return ThreadsStartedSince(before); }, wait);
}

std::set<std::string> Descriptors() {
  std::set<std::string> open;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return open;
  // The descriptor that opendir itself holds is skipped, so reading the folder does not count as
  // an open descriptor.
  const int own = dirfd(d);
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[512];
    // readlinkat adds no terminating NUL, so only the first n bytes are used, and a target longer
    // than 512 bytes is cut to that length.
    const ssize_t n = readlinkat(own, e->d_name, target, sizeof target);
    if (n < 0) continue;  // closed while the folder was read
    open.insert(std::string(e->d_name) + " " + std::string(target, static_cast<size_t>(n)));
  }
  closedir(d);
  return open;
}

int DescriptorsOpenedSince(const std::set<std::string>& before) {
  const std::set<std::string> now = Descriptors();
  return static_cast<int>(std::count_if(
      now.begin(), now.end(), [&](const std::string& fd) { return !before.contains(fd); }));
}

int DescriptorsClosedSince(const std::set<std::string>& before) {
  const std::set<std::string> now = Descriptors();
  return static_cast<int>(std::count_if(before.begin(), before.end(),
                                        [&](const std::string& fd) { return !now.contains(fd); }));
}

int DescriptorsLeftSince(const std::set<std::string>& before, std::chrono::milliseconds wait) {
  return untilNone([&] { return DescriptorsOpenedSince(before); }, wait);
}

}  // namespace testsupport
