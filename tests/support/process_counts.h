// tests/support/process_counts.h: what this process holds right now, for
// tests that check nothing is left behind.
#pragma once

namespace testsupport {

int CountThreads();      // entries of /proc/self/task
int CountDescriptors();  // entries of /proc/self/fd, "." and ".." included

// CountThreads() once it has held still for 50 ms (waiting 2 s at most). Under
// a user-mode emulator a thread lingers for a moment after its join returned:
// the emulator wakes the joining thread before its own thread has ended.
int SettledThreadCount();

}  // namespace testsupport
