// tolva/logger.h: timestamped lines on standard error.
// One Logger serves the whole process, and Line() may be called from any thread.
// Each line goes out in a single write under the logger's lock, so lines from
// overlapping cycles never interleave. A failed write is dropped.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tolva {

// Local "YYYY/MM/DD HH:MM:SS " at `when`, then `message`, plus "\n" if it lacks one.
std::string FormatLogLine(std::time_t when, std::string_view message);

class Logger {
 public:
  // Writes to the descriptor `out`; `clock` gives the time of each line (tests
  // pass a fixed one). Local time follows TZ as tzset() read it at start-up.
  explicit Logger(int out = 2, std::function<std::time_t()> clock = nullptr);
  void Line(std::string_view message);

 private:
  int out;
  std::function<std::time_t()> clock;
  std::mutex mutex;  // one line at a time on `out`
};

}  // namespace tolva
