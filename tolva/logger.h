// tolva/logger.h: timestamped lines on standard error.
// One Logger serves the whole process, and Line() may be called from any
// thread; it never throws. To a pipe or a terminal, a writer thread writes the
// lines, so a cycle goes on even when nobody reads the pipe. To a socket,
// Line() sends the line itself and never waits: what the socket does not take
// at once goes to the writer. To a regular file, Line() writes the line
// itself, under the logger's mutex: on a slow or stuck disk it waits until the
// kernel takes the line, and every other thread that logs meanwhile waits for
// the mutex. Lines go out in the order they were handed over, each whole and
// in a single write where the output takes it at once, so lines from
// overlapping cycles never interleave. A line can be lost, and nothing says
// so: when QueueLimit lines are already waiting for the output, when memory
// runs out, or when its write fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolva {

// Local "YYYY/MM/DD HH:MM:SS " at `when`, then `message`, plus "\n" if it lacks one.
std::string FormatLogLine(std::time_t when, std::string_view message);

class Logger {
 public:
  // Lines waiting for the output at most; a cycle hands over one per record.
  static constexpr size_t QueueLimit = 256;

  // Writes to the descriptor `out`; `clock` gives the time of each line (tests
  // pass a fixed one). Local time follows TZ as tzset() read it at start-up.
  explicit Logger(int out = 2, std::function<std::time_t()> clock = nullptr);
  // Writes what the output takes of the lines handed over within a second,
  // then drops the rest.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stamps `message` with the time now and hands it to the output, as
  // FormatLogLine() writes it. Never throws; waits only for a regular file's
  // write (see the top of this file).
  void Line(std::string_view message);

  // Waits until every line handed over so far is written or dropped, at most
  // `timeout`; true when that happened in time.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  void writeLoop();
  bool writeWhole(const std::string& line);
  ssize_t writeNow(const std::string& line);

  const int out;
  enum class Output { Waits, File, Socket } kind = Output::Waits;  // how `out` takes a line
  std::function<std::time_t()> clock;
  int stopFd = -1;               // an eventfd that wakes the writer out of its wait for the output
  std::mutex mutex;              // guards queue, busy, stopping, stopBy
  std::condition_variable wake;  // the writer waits here for lines
  std::condition_variable drained;  // Flush() waits here
  std::deque<std::string> queue;    // stamped lines, oldest first
  bool busy = false;                // the writer holds a line taken off the queue
  bool stopping = false;
  std::chrono::steady_clock::time_point stopBy;  // when stopping: the writer's last moment
  std::thread writer;                            // started with the logger; none if that failed
};

}  // namespace tolva
