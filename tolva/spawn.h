// tolva/spawn.h: starting another program as a child of tolva's, cut off from
// everything of tolva's but its environment and its log.
// The child runs the program directly (no shell, no search of PATH, no
// arguments beyond its name), in a process group of its own, with standard
// input from /dev/null, standard output and error on tolva's log, no other
// descriptor of tolva's open, every signal at its default and none blocked.
// Safe from any thread: the child is made without copying the process, so
// threads that hold locks at that moment do not matter.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tolva/error.h"

namespace tolva {

// Starts the program at `path` with `environment` ("NAME=value" each) and
// `output` as its descriptors 1 and 2. Returns its process ID, which is also
// its process group's; the caller reaps it. Fails, with the system's reason,
// when the program cannot be run (missing, not executable, not a program the
// system can load, no process to be had); nothing is left to reap then.
Result<pid_t> SpawnProgram(const std::string& path, const std::vector<std::string>& environment,
                           int output);

}  // namespace tolva
