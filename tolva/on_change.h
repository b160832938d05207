// tolva/on_change.h: the program that the configuration names to run after a
// walk that re-pointed or failed to re-point records.
// One OnChangeRunner serves the process. Queue() may be called from any
// thread and never waits for a program: the runner's own thread, made at the
// first run, starts the program, waits for it and reaps it. At most one
// program runs at a time; while one runs, the queue keeps the latest run of
// each family, and a newer run replaces an older one of its family. A run
// gets Limit from its start; then its process group is sent SIGTERM, and
// SIGKILL after Grace if anything of it is left. A run ends when its program
// and everything else in its process group have ended. A run that cannot
// start, ends with a status other than 0, or is ended by the limit logs one
// line; a run that succeeds logs nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tolva/ip_family.h"
#include "tolva/logger.h"

namespace tolva {

// What a walk did, for the program's environment.
struct ChangeRun {
  IpFamily Family = IpFamily::V4;
  std::string Address;               // canonical text
  std::vector<std::string> Updated;  // "prefix.domain" of each record re-pointed, in order
  std::vector<std::string> Failed;   // the same for each record that failed
};

struct OnChangeSettings {
  std::chrono::milliseconds Limit = std::chrono::seconds(30);
  std::chrono::milliseconds Grace = std::chrono::seconds(5);  // from SIGTERM to SIGKILL
};

// The program's environment: `inherited` ("NAME=value" each) without any
// TOLVA_ variable of ours, then TOLVA_TYPE, TOLVA_ADDRESS, TOLVA_UPDATED and
// TOLVA_FAILED (names joined by single spaces).
std::vector<std::string> ChangeEnvironment(const std::vector<std::string>& inherited,
                                           const ChangeRun& run);

class OnChangeRunner {
 public:
  // Runs the program at `path`, an absolute path, with the environment of the
  // process as it is now; its standard output and error go to `output`, the
  // descriptor that `log` writes to. Nothing starts until the first Queue().
  OnChangeRunner(std::string path, Logger& log, int output, OnChangeSettings settings = {});
  // Ends the run under way (SIGKILL to its group), reaps it and drops what
  // is queued.
  ~OnChangeRunner();
  OnChangeRunner(const OnChangeRunner&) = delete;
  OnChangeRunner& operator=(const OnChangeRunner&) = delete;

  // Hands over a run; it starts at once when nothing runs. Never throws: a
  // run that cannot be queued (no memory, no thread) logs that it could not
  // start.
  void Queue(ChangeRun run);

  // Waits until nothing runs or waits, at most `timeout`; true when that
  // happened in time (tests).
  bool Idle(std::chrono::milliseconds timeout);

 private:
  void serve();
  void runOne(const ChangeRun& run);
  std::optional<int> waitExit(pid_t pid, std::chrono::steady_clock::time_point until);
  bool waitGroupGone(pid_t group, std::chrono::steady_clock::time_point until);
  bool pause(std::chrono::steady_clock::time_point until, std::chrono::milliseconds& step);

  const std::string path;
  Logger& log;
  const int output;
  const OnChangeSettings settings;
  const std::vector<std::string> environment;  // the process's, read once

  std::mutex mutex;              // guards queue, running, stopping, serving
  std::condition_variable wake;  // the runner's thread waits here for runs, and between checks
  std::condition_variable idle;  // Idle() waits here
  std::deque<ChangeRun> queue;   // at most one per family, oldest first
  bool running = false;          // the thread has taken a run off the queue
  bool stopping = false;
  std::thread thread;  // made at the first run
};

}  // namespace tolva
