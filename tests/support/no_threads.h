// tests/support/no_threads.h: a process in which no further thread can be
// made, for tests of what the program does when the system refuses one.
#pragma once

#include <string>

namespace testsupport {

// For a child process just forked, before it runs or executes what is under
// test: sets RLIMIT_NPROC to 0, so that every thread the process tries to
// make fails. The kernel ignores that limit for root, so a child of root first
// becomes the unprivileged user and group 65534. Empty once a thread can no
// longer be made; otherwise why not, for the test to skip with (as always
// under the thread sanitizer).
std::string ForbidThreads();

}  // namespace testsupport
