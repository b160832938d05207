// tests/support/process_counts.h: what this process holds right now, for
// tests that check nothing is left behind.
#pragma once

namespace testsupport {

int CountThreads();      // entries of /proc/self/task
int CountDescriptors();  // entries of /proc/self/fd, "." and ".." included

}  // namespace testsupport
