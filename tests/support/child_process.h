// tests/support/child_process.h: a forked child that runs a piece of the test
// and reports back through a pipe, for what a test cannot do to its own
// process (give up root, lower a limit for good).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

class ChildProcess {
 public:
  // Forks; the child runs `body` with the pipe's write end (closed when the
  // child executes another program) and then ends with _exit(0). Only the
  // forking thread lives on in the child, so `body` must not wait for others.
  explicit ChildProcess(const std::function<void(int report)>& body);
  // Kills the child if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // What the child wrote, once it has closed the pipe (by ending or by
  // executing a program), or what it wrote until `timeout` passed.
  std::string Report(std::chrono::milliseconds timeout);
  // True while the child has not ended; once it has, it is reaped.
  bool Running();
  pid_t Pid() const { return pid; }  // -1 when the fork failed or the child is reaped

 private:
  pid_t pid = -1;
  int fd = -1;  // the pipe's read end
};

}  // namespace testsupport
