// tests/support/process_counts.h: what this process holds right now, for
// tests that check nothing is left behind.
// A test binary runs many tests one after another, and what an earlier test
// left (a server's worker that has not yet seen its client go, a thread still
// leaving after its join) may end in the middle of a later one. So a test
// counts what the code under test made: the threads and descriptors that are
// there now and were not in the list it took before, never a bare total.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>

namespace testsupport {

int CountThreads();      // entries of /proc/self/task
int CountDescriptors();  // entries of /proc/self/fd, "." and ".." included

// The IDs of this process's threads now. The kernel hands out a thread ID
// again only after cycling through every other one, far more than a test makes.
std::set<pid_t> ThreadIds();
// Threads there now that are not in `before`: those started since, still running.
int ThreadsStartedSince(const std::set<pid_t>& before);
// The scheduler's state of this process's thread `tid`, as proc(5) gives it
// ('R' running, 'S' asleep in a wait, 'D', 'Z', ...), or 0 once it is gone.
char ThreadState(pid_t tid);
// ThreadsStartedSince(before) once it is 0, or after `wait` if it never gets
// there. A thread stays listed for a moment after its join returned (under a
// user-mode emulator, for longer), so a test that has joined everything it
// started waits for the list rather than reading it once.
int ThreadsLeftSince(const std::set<pid_t>& before,
                     std::chrono::milliseconds wait = std::chrono::seconds(20));

// This process's open descriptors now, each as its number and what it refers
// to ("7 socket:[4711]"), so that a descriptor closed and another opened under
// the same number count as two.
std::set<std::string> Descriptors();
// Descriptors open now that are not in `before`.
int DescriptorsOpenedSince(const std::set<std::string>& before);
// Descriptors in `before` that are closed now.
int DescriptorsClosedSince(const std::set<std::string>& before);
// DescriptorsOpenedSince(before) once it is 0, or after `wait`: a server's
// worker closes its end of a connection only once it has seen the client go.
int DescriptorsLeftSince(const std::set<std::string>& before,
                         std::chrono::milliseconds wait = std::chrono::seconds(20));

}  // namespace testsupport
