#include "tolva/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tolva {

std::string FormatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

Logger::Logger(int out, std::function<std::time_t()> clock) : out(out), clock(std::move(clock)) {
  if (!this->clock) this->clock = [] { return std::time(nullptr); };
}

void Logger::Line(std::string_view message) {
  std::lock_guard<std::mutex> lock(mutex);
  const std::string line = FormatLogLine(clock(), message);
  // One write carries the line; only a pipe that takes part of it, or a
  // signal, needs a second.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(out, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failed log write
    done += static_cast<size_t>(n);
  }
}

}  // namespace tolva
