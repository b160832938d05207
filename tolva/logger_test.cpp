#include "tolva/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolva {
namespace {

using namespace std::chrono_literals;

TEST(LogLine, StampsLocalTimeAndEndsInOneLineEnd) {
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(FormatLogLine(0, "a"), "1970/01/01 08:00:00 a\n");
  EXPECT_EQ(FormatLogLine(1700000000, "b\n"), "2023/11/15 06:13:20 b\n");
  EXPECT_EQ(FormatLogLine(1700000000, ""), "2023/11/15 06:13:20 \n");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatLogLine(1700000000, "c"), "2023/11/14 22:13:20 c\n");
  // Past January 2038, where a 32-bit time_t ends.
  EXPECT_EQ(FormatLogLine(static_cast<std::time_t>(4102444800LL), "d"), "2100/01/01 00:00:00 d\n");
}

// A pipe whose write end is full, as standard error is when nobody reads it.
struct StuckPipe {
  int fds[2] = {-1, -1};
  StuckPipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    while (write(fds[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);  // the logger meets a blocking descriptor, as in life
  }
  ~StuckPipe() {
    close(fds[0]);
    close(fds[1]);
  }
  // Everything that can be read now.
  std::string drain() const {
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    fcntl(fds[0], F_SETFL, 0);
    return out;
  }
};

TEST(LoggerConcurrent, NeverWaitsOnAStuckOutputAndDropsWhatFindsTheQueueFull) {
  StuckPipe pipe;
  ASSERT_GE(pipe.fds[1], 0);
  // The stop grace is a setting; a short one shows the same as the real second.
  constexpr std::chrono::milliseconds grace = 200ms;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point stop;
  {
    Logger log(
        pipe.fds[1], [] { return std::time_t{0}; }, grace);
    for (size_t i = 0; i < 2 * Logger::QueueLimit; ++i) log.Line("line " + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(log.Flush(100ms));  // nothing can go out
    stop = std::chrono::steady_clock::now();
  }
  // Giving up on the stuck output at the end takes its grace, no more. The
  // writer's wait counts whole milliseconds, so it may end within one of the
  // grace's end.
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_GE(took, grace - 1ms);
  EXPECT_LT(took, grace + 2s);
}

TEST(LoggerConcurrent, LinesFlowAgainInOrderOnceTheOutputDrains) {
  setenv("TZ", "UTC0", 1);
  tzset();
  StuckPipe pipe;
  ASSERT_GE(pipe.fds[1], 0);
  Logger log(pipe.fds[1], [] { return std::time_t{0}; });
  for (size_t i = 0; i < Logger::QueueLimit + 10; ++i) log.Line("early " + std::to_string(i));
  std::string seen = pipe.drain();
  ASSERT_TRUE(log.Flush(5s));
  log.Line("late");
  ASSERT_TRUE(log.Flush(5s));
  seen += pipe.drain();
  // The filler, then the lines that found room, whole and in order, then the
  // late one. Room is the queue, and one line more once the writer has taken
  // the first off it: whichever line came next, as the writer may take it at
  // any moment of the burst.
  const size_t first = seen.find("1970/01/01");
  ASSERT_NE(first, std::string::npos);
  std::string want;
  for (size_t i = 0; i < Logger::QueueLimit; ++i)
    want += "1970/01/01 00:00:00 early " + std::to_string(i) + "\n";
  const std::string late = "1970/01/01 00:00:00 late\n";
  const std::string got = seen.substr(first);
  bool matches = got == want + late;
  for (size_t i = Logger::QueueLimit; i < Logger::QueueLimit + 10 && !matches; ++i) {
    matches = got == want + "1970/01/01 00:00:00 early " + std::to_string(i) + "\n" + late;
  }
  EXPECT_TRUE(matches) << got;
}

// A file or a socket takes a line without waiting for a reader: Line() writes
// it before it returns. What a full socket cannot take is queued, and follows
// in order once the reader catches up.
TEST(Logger, WritesAtOnceWhereTheOutputTakesItAndQueuesTheRest) {
  setenv("TZ", "UTC0", 1);
  tzset();
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    Logger log(fileno(file), [] { return std::time_t{0}; });
    log.Line("one");
    log.Line("two");
    char text[128] = {};
    EXPECT_EQ(pread(fileno(file), text, sizeof text - 1, 0), 48);
    EXPECT_STREQ(text, "1970/01/01 00:00:00 one\n1970/01/01 00:00:00 two\n");
  }
  std::fclose(file);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'f');
  size_t filled = 0;
  for (ssize_t n; (n = write(fds[1], filler.data(), filler.size())) > 0;) filled += n;
  fcntl(fds[1], F_SETFL, 0);  // blocking, as standard error is
  std::string seen;
  {
    Logger log(fds[1], [] { return std::time_t{0}; });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) log.Line("queued " + std::to_string(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    std::string want(filled, 'f');
    for (int i = 0; i < 20; ++i) want += "1970/01/01 00:00:00 queued " + std::to_string(i) + "\n";
    char buf[65536];
    for (int i = 0; i < 500 && seen.size() < want.size(); ++i) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(seen == want) << seen.substr(filled);
    ASSERT_TRUE(log.Flush(5s));
    log.Line("after");  // the queue is empty again: written at once
    const ssize_t n = recv(fds[0], buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "1970/01/01 00:00:00 after\n");
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tolva
