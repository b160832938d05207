#include "tolva/on_change.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "tolva/spawn.h"

extern char** environ;

namespace tolva {
namespace {

using Clock = std::chrono::steady_clock;

// How long the runner lets the walk's own lines reach the log before the
// program's output may follow them.
constexpr auto flushWait = std::chrono::seconds(1);
// Between two looks at a program that has not ended: short at first, since
// most programs are done within milliseconds, then no more than twenty a
// second for one that takes its time.
constexpr auto firstStep = std::chrono::milliseconds(1);
constexpr auto longestStep = std::chrono::milliseconds(50);

const char* const ourNames[] = {"TOLVA_TYPE=", "TOLVA_ADDRESS=", "TOLVA_UPDATED=", "TOLVA_FAILED="};

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ' ';
    text += name;
  }
  return text;
}

// The name of a signal without its "SIG", or null for one not listed. A table
// of our own, since musl has no sigabbrev_np(); keyed by the macros, since the
// numbers differ between machines (MIPS has its own).
const char* signalName(int signal) {
  static const struct {
    int Number;
    const char* Name;
  } names[] = {
      {SIGHUP, "HUP"},   {SIGINT, "INT"},   {SIGQUIT, "QUIT"},     {SIGILL, "ILL"},
      {SIGTRAP, "TRAP"}, {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},       {SIGFPE, "FPE"},
      {SIGKILL, "KILL"}, {SIGUSR1, "USR1"}, {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"},
      {SIGPIPE, "PIPE"}, {SIGALRM, "ALRM"}, {SIGTERM, "TERM"},     {SIGCHLD, "CHLD"},
      {SIGCONT, "CONT"}, {SIGSTOP, "STOP"}, {SIGTSTP, "TSTP"},     {SIGTTIN, "TTIN"},
      {SIGTTOU, "TTOU"}, {SIGURG, "URG"},   {SIGXCPU, "XCPU"},     {SIGXFSZ, "XFSZ"},
      {SIGPROF, "PROF"}, {SIGIO, "IO"},     {SIGVTALRM, "VTALRM"}, {SIGWINCH, "WINCH"},
      {SIGPWR, "PWR"},   {SIGSYS, "SYS"},
  };
  for (const auto& entry : names) {
    if (entry.Number == signal) return entry.Name;
  }
  return nullptr;
}

// "退出状态 3" or "信号 SIGKILL", from a status that waitpid() reported.
std::string statusText(int status) {
  if (WIFEXITED(status)) return "退出状态 " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = signalName(WTERMSIG(status));
    return name != nullptr ? std::string("信号 SIG") + name
                           : "信号 " + std::to_string(WTERMSIG(status));
  }
  return "状态 " + std::to_string(status);
}

// Whole seconds as "30", a fraction as "0.25".
std::string secondsText(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

std::string cannotStartMessage(const std::string& path, const std::string& reason) {
  return "on_change：" + path + "，无法启动：" + reason + "\n";
}

}  // namespace

std::vector<std::string> ChangeEnvironment(const std::vector<std::string>& inherited,
                                           const ChangeRun& run) {
  std::vector<std::string> env;
  env.reserve(inherited.size() + 4);
  for (const std::string& entry : inherited) {
    const bool ours = std::any_of(std::begin(ourNames), std::end(ourNames),
                                  [&entry](const char* name) { return entry.rfind(name, 0) == 0; });
    if (!ours) env.push_back(entry);
  }
  env.push_back(std::string("TOLVA_TYPE=") + RecordTypeName(run.Family));
  env.push_back("TOLVA_ADDRESS=" + run.Address);
  env.push_back("TOLVA_UPDATED=" + joined(run.Updated));
  env.push_back("TOLVA_FAILED=" + joined(run.Failed));
  return env;
}

OnChangeRunner::OnChangeRunner(std::string path, Logger& log, int output, OnChangeSettings settings)
    : path(std::move(path)), log(log), output(output), settings(settings), environment([] {
        std::vector<std::string> env;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
          env.emplace_back(*entry);
        }
        return env;
      }()) {}

OnChangeRunner::~OnChangeRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

void OnChangeRunner::Queue(ChangeRun run) {
  std::string failure;
  try {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    // A newer run of a family says all that an older one would have.
    const IpFamily family = run.Family;
    queue.erase(
        std::remove_if(queue.begin(), queue.end(),
                       [family](const ChangeRun& queued) { return queued.Family == family; }),
        queue.end());
    queue.push_back(std::move(run));
    if (!thread.joinable()) {
      try {
        thread = std::thread([this] { serve(); });
      } catch (const std::system_error& e) {
        queue.pop_back();  // no thread to run it: tried again at the next run
        failure = e.code().message();
      }
    }
  } catch (const std::bad_alloc&) {
    failure = strerror(ENOMEM);
  }
  if (failure.empty()) {
    wake.notify_all();
    return;
  }
  // Logged outside the lock: no lock of ours is taken while another is held.
  try {
    log.Line(cannotStartMessage(path, failure));
  } catch (const std::bad_alloc&) {
  }
}

bool OnChangeRunner::Idle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return idle.wait_for(lock, timeout, [this] { return queue.empty() && !running; });
}

void OnChangeRunner::serve() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !queue.empty(); });
    if (stopping) break;
    const ChangeRun run = std::move(queue.front());
    queue.pop_front();
    running = true;
    lock.unlock();
    try {
      runOne(run);
    } catch (const std::bad_alloc&) {
      // A message could not be put together; the program was reaped anyway.
    }
    lock.lock();
    running = false;
    if (queue.empty()) idle.notify_all();
  }
  queue.clear();
  idle.notify_all();
}

void OnChangeRunner::runOne(const ChangeRun& run) {
  // The walk's lines come first in the log, the program's output after them.
  log.Flush(flushWait);
  const Result<pid_t> spawned = SpawnProgram(path, ChangeEnvironment(environment, run), output);
  if (spawned.Err) {
    log.Line(cannotStartMessage(path, spawned.Err.Message()));
    return;
  }
  const pid_t pid = spawned.Value;  // also its process group
  const Clock::time_point deadline = Clock::now() + settings.Limit;
  std::optional<int> status = waitExit(pid, deadline);
  if (status && waitGroupGone(pid, deadline)) {
    if (*status != 0) log.Line("on_change：" + path + "，运行失败：" + statusText(*status) + "\n");
    return;
  }
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = stopping;
  }
  if (!stopped) {
    kill(-pid, SIGTERM);
    const Clock::time_point killBy = Clock::now() + settings.Grace;
    if (!status) status = waitExit(pid, killBy);
    if (status && waitGroupGone(pid, killBy)) {
      log.Line("on_change：" + path + "，超时（" + secondsText(settings.Limit) + "秒）已终止：" +
               statusText(*status) + "\n");
      return;
    }
  }
  // Past the grace, or the runner is ending: whatever is left of the group
  // goes now.
  kill(-pid, SIGKILL);
  if (!status) {
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = raw;
  }
  if (!stopped) {
    log.Line("on_change：" + path + "，超时（" + secondsText(settings.Limit) + "秒）已终止：" +
             statusText(*status) + "\n");
  }
}

// The program's status once it has ended and is reaped; none when `until`
// passed first or the runner is ending.
std::optional<int> OnChangeRunner::waitExit(pid_t pid, Clock::time_point until) {
  std::chrono::milliseconds step = firstStep;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return -1;  // not ours to reap any more: nothing to wait for
    if (!pause(until, step)) return std::nullopt;
  }
}

// True once no process is left in `group` (the program's, which has been
// reaped); false when `until` passed first or the runner is ending.
bool OnChangeRunner::waitGroupGone(pid_t group, Clock::time_point until) {
  std::chrono::milliseconds step = firstStep;
  for (;;) {
    if (kill(-group, 0) < 0 && errno == ESRCH) return true;
    if (!pause(until, step)) return false;
  }
}

// Waits `step` (doubled for the next time, up to longestStep), or less when
// `until` comes first; false when `until` has passed or the runner is ending.
bool OnChangeRunner::pause(Clock::time_point until, std::chrono::milliseconds& step) {
  std::unique_lock<std::mutex> lock(mutex);
  if (stopping || Clock::now() >= until) return false;
  const Clock::time_point next = std::min(until, Clock::now() + step);
  step = std::min(step * 2, std::chrono::duration_cast<std::chrono::milliseconds>(longestStep));
  wake.wait_until(lock, next, [this] { return stopping; });
  return !stopping;
}

}  // namespace tolva
