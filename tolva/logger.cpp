#include "tolva/logger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <system_error>

// How a line goes out. A write to a regular file never waits for a reader,
// and a socket (the journal's, say) can be written to without blocking
// whatever its descriptor's mode: to those, Line() writes the line itself, at
// once and under the lock, when nothing handed over before it is still
// waiting, so the order holds. Every other line goes on the queue: a line for
// an output that only a thread that may wait can write to (a pipe, a
// terminal), and what a full socket did not take of one. One writer thread of
// the logger's own drains the queue, waiting in poll() until the output takes
// bytes or the logger stops, so that only it ever waits on the output. When
// the logger stops, the writer has stopGrace to write what is queued; what
// the output has not taken by then is dropped.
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

Logger::Logger(int out, std::function<std::time_t()> clock, std::chrono::milliseconds stopGrace)
    : out(out), clock(std::move(clock)), stopGrace(stopGrace) {
  if (!this->clock) this->clock = [] { return std::time(nullptr); };
  // Which outputs Line() writes to itself: see the top of this file.
  struct stat st {};
  if (out >= 0 && fstat(out, &st) == 0) {
    if (S_ISREG(st.st_mode)) kind = Output::File;
    if (S_ISSOCK(st.st_mode)) kind = Output::Socket;
  }
  stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    writer = std::thread([this] { writeLoop(); });
  } catch (const std::system_error&) {
    // No thread to be had: what Line() cannot write at once is dropped, and
    // nothing waits.
  }
}

Logger::~Logger() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    stopBy = std::chrono::steady_clock::now() + stopGrace;
  }
  wake.notify_all();
  if (stopFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stopFd, &one, sizeof one);
  }
  if (writer.joinable()) writer.join();
  if (stopFd >= 0) close(stopFd);
}

void Logger::Line(std::string_view message) {
  try {
    std::string line = FormatLogLine(clock(), message);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
      // Nothing before it is waiting, so writing it now keeps the order.
      if (kind != Output::Waits && queue.empty() && !busy) {
        const ssize_t n = writeNow(line);
        if (n < 0 || static_cast<size_t>(n) == line.size()) return;  // dropped, or written
        line.erase(0, static_cast<size_t>(n));  // a full socket: the writer sends the rest
      }
      if (!writer.joinable() || queue.size() >= QueueLimit) return;
      queue.push_back(std::move(line));
    }
    wake.notify_one();
  } catch (const std::bad_alloc&) {
    // Nowhere to report it: the line is lost, the cycle goes on.
  }
}

bool Logger::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return drained.wait_for(lock, timeout, [this] { return queue.empty() && !busy; });
}

void Logger::writeLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !queue.empty(); });
    if (queue.empty()) return;  // stopping, and all is written
    const std::string line = std::move(queue.front());
    queue.pop_front();
    busy = true;
    lock.unlock();
    const bool written = writeWhole(line);
    lock.lock();
    busy = false;
    if (!written && stopping) queue.clear();  // the output is stuck: drop what is left
    if (queue.empty()) drained.notify_all();
  }
}

// Writes what the output takes of `line` without waiting; the number of bytes
// written, or -1 when the write failed. Only for a file or a socket.
ssize_t Logger::writeNow(const std::string& line) {
  for (;;) {
    const ssize_t n = kind == Output::Socket
                          ? send(out, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : write(out, line.data(), line.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return kind == Output::Socket && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

// The writer's write: all of `line`, waiting for the output as long as it
// takes; false when the output failed or the logger stopped first.
bool Logger::writeWhole(const std::string& line) {
  if (out < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    // Wait until the output takes bytes, or until the logger stops: a write
    // to a full pipe would block for as long as nobody reads it.
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            stopBy - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(left.count());
      }
    }
    pollfd fds[2] = {{out, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    const int ready = poll(fds, stopFd >= 0 && timeout < 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0 || (fds[0].revents & POLLOUT) == 0) {
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
      continue;  // woken to stop: wait again, now with a deadline
    }
    // One write carries a line; only an output that takes part of it, or a
    // signal, needs a second.
    const ssize_t n = write(out, line.data() + done, line.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // nowhere to report a failed log write
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tolva
