/*
 * Runs a test body in a forked child whose output comes back through a close-on-exec pipe. The
 * constructor forks and keeps the read end, Report drains it under a deadline, Running polls for
 * the child's end and reaps it, and the destructor kills and reaps whatever is left. A failed pipe
 * or fork leaves pid at -1, so every other method then does nothing.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

ChildProcess::ChildProcess(const std::function<void(int report)>& body) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  pid = fork();
  if (pid == 0) {
    close(ends[0]);
    body(ends[1]);
    _exit(0);
  }
  // The parent drops its copy of the write end so that a read sees end of file once the child's
  // copy closes.
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
  } else {
    fd = ends[0];
  }
}

ChildProcess::~ChildProcess() {
  if (fd >= 0) close(fd);
  if (pid <= 0) return;
  kill(pid, SIGKILL);  // a child that has ended waits as a zombie, so its pid is still its own
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool ChildProcess::Running() {
  if (pid <= 0) return false;
  if (waitpid(pid, nullptr, WNOHANG) == 0) return true;
  // Any other result, a reaped status or an error, counts as ended; resetting pid keeps the
  // destructor from signalling a pid the system may reuse.
  pid = -1;
  return false;
}

std::string ChildProcess::Report(std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }
  return out;
}

}  // namespace testsupport
