// tests/support/run_program.h: runs a program as a child process and collects
// its standard output, standard error and exit status, within a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramRun {
  int ExitCode = -1;     // -1 when it did not exit by itself (killed at the deadline)
  int Signal = 0;        // the signal that ended it, if any
  std::string Out, Err;  // what it wrote to standard output and standard error
};

// Runs `path` with `argv` (argv[0] included, given as is) and, when `env` is
// set, exactly that environment. Kills it after `timeout`, or as soon as
// `stopWhen`, when given, returns true (asked every few milliseconds). When
// `cpuLimit` is set, the child may use that much CPU time, user and system
// (a measure that a loaded machine does not stretch as it does the wall
// clock): past it the kernel ends it with SIGXCPU, or SIGKILL a second later.
// `path` is a program
// of this build: in a cross build it runs under the build's user-mode emulator
// (qemu-user, which takes argv[0] by its -0 option), since the machine may be
// unable to start it by itself.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& argv,
                      const std::optional<std::vector<std::string>>& env = std::nullopt,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      const std::function<bool()>& stopWhen = nullptr,
                      std::chrono::seconds cpuLimit = {});

}  // namespace testsupport
