/*
 * Runs a program in a forked child whose standard output and standard error go to two pipes and
 * whose standard input is /dev/null. The parent reads both pipes through poll until each reaches
 * end of file, the deadline passes or stopWhen asks to stop, and in the last two cases it sends
 * SIGKILL. In a cross build the command is rewritten to start the launcher's words, passing the
 * wanted argv[0] by -0. Each child started is reaped by waitpid before the result is filled in.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testsupport {
namespace {

// The emulator's command words in a cross build, none otherwise.
const std::vector<std::string> launcher = {
#ifdef TOLVA_TEST_LAUNCHER
    TOLVA_TEST_LAUNCHER
#endif
};

// The pointers point into `texts`, which must outlive the result and not change size. The trailing
// null ends the array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& argv,
                      const std::optional<std::vector<std::string>>& env,
                      std::chrono::milliseconds timeout, const std::function<bool()>& stopWhen,
                      std::chrono::seconds cpuLimit) {
  ProgramRun run;
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of the executed program. The dup2 copies on descriptors 1 and 2
  // do not carry the flag, so they survive exec.
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    return run;
  }
  std::string program = path;
  std::vector<std::string> args = argv;
  if (!launcher.empty()) {
    program = launcher.front();
    args = launcher;
    // Example: launcher {"emu"}, path "/b/t", argv {"t", "-x"} gives "emu -0 t /b/t -x".
    args.insert(args.end(), {"-0", argv.empty() ? path : argv.front(), path});
    if (!argv.empty()) args.insert(args.end(), argv.begin() + 1, argv.end());
  }
  // Built even when env is unset, though only the execve branch uses envp.
  std::vector<std::string> envs = env.value_or(std::vector<std::string>{});
  // Because these arrays are built before fork, the child does no allocation between fork and
  // exec.
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envs);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The soft limit brings SIGXCPU, and the hard limit one second higher brings SIGKILL.
    if (cpuLimit.count() > 0) {
      const rlim_t soft = static_cast<rlim_t>(cpuLimit.count());
      const rlimit cpu{soft, soft + 1};
      if (setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(127);
    }
    if (env) {
      execve(program.c_str(), argp.data(), envp.data());
    } else {
      execv(program.c_str(), argp.data());
    }
    // Reached only when exec failed, with 127 as the exit code.
    _exit(127);
  }
  // The parent closes its copies of the write ends, so its reads see end of file once every writer
  // has closed.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]), close(err[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.Out, &run.Err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked before each poll. When either fires, the loop leaves with the output gathered so
    // far.
    if (left.count() <= 0 || (stopWhen && stopWhen())) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // With stopWhen, each poll waits at most 10 ms, so stopWhen is asked often.
    const int ready =
        poll(fds, 2, static_cast<int>(stopWhen ? std::min<long>(left.count(), 10) : left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A killed run keeps ExitCode -1 even if it had exited before the kill. Signal is set whenever a
  // signal ended it, including SIGKILL from a kill here.
  if (!killed && WIFEXITED(status)) run.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
  return run;
}

}  // namespace testsupport
