#include "tolva/on_change.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// This test binary doubles as a program for the runner to start: run with
// ON_CHANGE_PROBE_REPORT and TOLVA_TYPE in its environment, it writes what it was
// given (descriptors, process group, signals, environment) to the report
// file and ends before any test runs.
std::string devIno(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  }
  return "?";
}

[[maybe_unused]] const bool probed = [] {
  const char* report = std::getenv("ON_CHANGE_PROBE_REPORT");
  if (report == nullptr || std::getenv("TOLVA_TYPE") == nullptr) return false;
  std::string text = "fds";
  if (DIR* dir = opendir("/proc/self/fd")) {
    std::vector<int> fds;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != dirfd(dir)) fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) {
      // Appended in two steps: GCC 12 warns wrongly (-Wrestrict) on a
      // literal plus a temporary string in an optimised build.
      text += ' ';
      text += std::to_string(fd);
    }
  }
  struct stat null {};
  stat("/dev/null", &null);
  text += "\nown group " + std::string(getpgrp() == getpid() ? "yes" : "no");
  text += "\nstdin " +
          std::string(devIno(0) == std::to_string(null.st_dev) + ":" + std::to_string(null.st_ino)
                          ? "null"
                          : devIno(0));
  text += "\nstdout " + devIno(1) + "\nstderr " + devIno(2);
  // The C library's posix_spawn leaves its own two signals (32 and 33), which
  // no program of ours can name, ignored; any other ignored signal is ours.
  const unsigned long long ignored = std::strtoull(statusField("SigIgn").c_str(), nullptr, 16);
  text += "\nignored " + std::to_string(ignored & ~0x180000000ULL);
  text += "\nblocked " + statusField("SigBlk");
  // Every entry of the runner's names, in order (a name given twice shows),
  // and the report's own, which only inheritance brings.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    for (const char* name : {"TOLVA_TYPE=", "TOLVA_ADDRESS=", "TOLVA_UPDATED=", "TOLVA_FAILED=",
                             "ON_CHANGE_PROBE_REPORT="}) {
      if (entry.rfind(name, 0) == 0) text += "\n" + entry;
    }
  }
  text += "\n";
  const int out = open(report, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out >= 0) {
    [[maybe_unused]] const ssize_t n = write(out, text.data(), text.size());
    close(out);
  }
  [[maybe_unused]] const ssize_t n = write(1, "probe\n", 6);
  _exit(0);
}();

std::string selfPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A log that the runner's lines and the programs' output share, as standard
// error in life: a pipe, which the logger writes through its own thread.
struct LogPipe {
  int fds[2] = {-1, -1};
  LogPipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~LogPipe() {
    close(fds[0]);
    close(fds[1]);
  }
  std::string drain() const {
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // The log's messages, without their time stamps.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    std::istringstream in(drain());
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
    return lines;
  }
};

// An executable shell script in `dir`; its path.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  EXPECT_EQ(chmod(path.c_str(), 0755), 0);
  return path;
}

// The children of this process that still exist, zombies included.
std::string children() {
  std::string all;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    all += readFile(task.path().string() + "/children");
  }
  return all;
}

// True once `pid` has ended (a zombie that another process has yet to reap
// counts), within `within`.
bool gone(pid_t pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(") ");
    if (stat.empty() || (end != std::string::npos && stat.compare(end + 2, 1, "Z") == 0)) break;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ChangeEnvironment, AddsTheWalkAndReplacesInheritedValuesOfOurNames) {
  const ChangeRun run{IpFamily::V6, "2400:cb00::7", {"home.example.com", "@.example.org"}, {}};
  EXPECT_EQ(
      ChangeEnvironment(
          {"PATH=/bin", "TOLVA_TYPE=X", "TOLVA_FAILED=old", "TOLVA_OTHER=1", "TOLVA_ADDRESSES=2"},
          run),
      (std::vector<std::string>{"PATH=/bin", "TOLVA_OTHER=1", "TOLVA_ADDRESSES=2",
                                "TOLVA_TYPE=AAAA", "TOLVA_ADDRESS=2400:cb00::7",
                                "TOLVA_UPDATED=home.example.com @.example.org", "TOLVA_FAILED="}));
  EXPECT_EQ(ChangeEnvironment({}, {IpFamily::V4, "203.0.113.7", {}, {"a.x", "b.y", "c.z"}}),
            (std::vector<std::string>{"TOLVA_TYPE=A", "TOLVA_ADDRESS=203.0.113.7",
                                      "TOLVA_UPDATED=", "TOLVA_FAILED=a.x b.y c.z"}));
}

TEST(OnChangeRunnerConcurrent, ProgramGetsTheWalkAndNothingElseOfOurs) {
#ifdef TOLVA_EMULATED
  GTEST_SKIP() << "the probe is this test binary, which the emulator's child cannot exec";
#endif
  TempDir dir("tolva-on-change");
  ASSERT_FALSE(dir.path.empty());
  const std::string report = dir.path + "/report";
  LogPipe out;
  Logger log(out.fds[1]);
  // What the program must not inherit: an ignored and a blocked signal, an
  // open descriptor without close-on-exec.
  const int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  sigset_t usr2, mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &mask);
  setenv("ON_CHANGE_PROBE_REPORT", report.c_str(), 1);
  setenv("TOLVA_UPDATED", "inherited", 1);
  {
    OnChangeRunner runner(selfPath(), log, out.fds[1]);
    unsetenv("ON_CHANGE_PROBE_REPORT");
    unsetenv("TOLVA_UPDATED");
    log.Line("the walk's last line");
    runner.Queue({IpFamily::V4,
                  "203.0.113.7",
                  {"home.example.com", "nas.example.com"},
                  {"www.example.org"}});
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(runner.Idle(10s));
  }
  close(leak);
  const std::string pipeId = devIno(out.fds[1]);
  EXPECT_EQ(readFile(report),
            "fds 0 1 2\nown group yes\nstdin null\nstdout " + pipeId + "\nstderr " + pipeId +
                "\nignored 0\nblocked 0000000000000000\nON_CHANGE_PROBE_REPORT=" + report +
                "\nTOLVA_TYPE=A\nTOLVA_ADDRESS=203.0.113.7\n"
                "TOLVA_UPDATED=home.example.com nas.example.com\nTOLVA_FAILED=www.example.org\n");
  ASSERT_TRUE(log.Flush(5s));
  // The walk's line reached the log before the program wrote, and a run that
  // succeeds adds no line.
  const std::string logged = out.drain();
  EXPECT_EQ(logged.substr(logged.find(' ', 11) + 1), "the walk's last line\nprobe\n");
  EXPECT_EQ(children(), "");
}

TEST(OnChangeRunnerConcurrent, LogsOneLineForAProgramThatFailsToStartOrEndsBadly) {
#ifdef TOLVA_EMULATED
  GTEST_SKIP() << "under a user-mode emulator a failed exec ends the child with status 127 "
                  "instead of failing the spawn, so the start failures cannot be told apart";
#endif
  TempDir dir("tolva-on-change");
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    std::string path;
    std::string want;  // the line, after the path
  };
  const std::string noExec = dir.Write("plain", "#!/bin/sh\nexit 0\n");
  const std::string noShebang = dir.Write("bare", "exit 0\n");
  chmod(noShebang.c_str(), 0755);
  const Case cases[] = {
      {dir.path + "/missing", "，无法启动：No such file or directory"},
      {noExec, "，无法启动：Permission denied"},
      {dir.path, "，无法启动：Permission denied"},   // a folder
      {noShebang, "，无法启动：Exec format error"},  // no shell reads it
      {script(dir, "three", "exit 3\n"), "，运行失败：退出状态 3"},
      {script(dir, "usr1", "kill -USR1 $$\nsleep 5\n"), "，运行失败：信号 SIGUSR1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogPipe out;
    Logger log(out.fds[1]);
    OnChangeRunner runner(c.path, log, out.fds[1]);
    runner.Queue({IpFamily::V4, "203.0.113.7", {"home.example.com"}, {}});
    ASSERT_TRUE(runner.Idle(10s));
    ASSERT_TRUE(log.Flush(5s));
    EXPECT_EQ(out.messages(), std::vector<std::string>{"on_change：" + c.path + c.want});
  }
  // A program that succeeds says nothing.
  LogPipe out;
  Logger log(out.fds[1]);
  OnChangeRunner runner("/bin/true", log, out.fds[1]);
  runner.Queue({});
  ASSERT_TRUE(runner.Idle(10s));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(out.messages(), std::vector<std::string>{});
}

TEST(OnChangeRunnerConcurrent, EndsTheWholeGroupAtTheLimitAndKillsWhatIgnoresTheEnd) {
  TempDir dir("tolva-on-change");
  ASSERT_FALSE(dir.path.empty());
  const OnChangeSettings settings{300ms, 300ms};
  struct Case {
    std::string name, body, want;
    std::chrono::milliseconds atLeast;
  };
  // Each leaves a child behind in its group, whose ID goes to "child".
  const std::string child = dir.path + "/child";
  const Case cases[] = {
      {"slow", "sleep 30 &\necho $! > " + child + "\nsleep 30\n",
       "，超时（0.3秒）已终止：信号 SIGTERM", 300ms},
      // Done at once, but what it left in its group runs on until the limit.
      {"leaves", "sleep 30 &\necho $! > " + child + "\nexit 0\n",
       "，超时（0.3秒）已终止：退出状态 0", 300ms},
      // Its children inherit the ignored SIGTERM, so only SIGKILL ends them.
      {"stubborn", "trap '' TERM\nsleep 30 &\necho $! > " + child + "\nsleep 30\n",
       "，超时（0.3秒）已终止：信号 SIGKILL", 600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(child);
    const std::string path = script(dir, c.name, c.body);
    LogPipe out;
    Logger log(out.fds[1]);
    OnChangeRunner runner(path, log, out.fds[1], settings);
    const auto start = std::chrono::steady_clock::now();
    runner.Queue({});
    ASSERT_TRUE(runner.Idle(20s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
    ASSERT_TRUE(log.Flush(5s));
    EXPECT_EQ(out.messages(), std::vector<std::string>{"on_change：" + path + c.want});
    const pid_t left = std::atoi(readFile(child).c_str());
    ASSERT_GT(left, 0);
    // Not ours to reap: it went to the system's reaper when its parent died.
    EXPECT_TRUE(gone(left, 5s));
    EXPECT_EQ(children(), "");
  }
}

TEST(OnChangeRunnerConcurrent, QueueKeepsTheLatestRunOfEachFamilyWhileOneRuns) {
  TempDir dir("tolva-on-change");
  ASSERT_FALSE(dir.path.empty());
  const std::string runs = dir.path + "/runs", release = dir.path + "/release";
  // The run whose address is "slow" waits for the test to let it go (ten
  // seconds at most).
  const std::string path =
      script(dir, "record",
             "echo \"$TOLVA_TYPE $TOLVA_ADDRESS\" >> " + runs +
                 "\nif [ \"$TOLVA_ADDRESS\" = slow ]; then\n" + "  i=0\n  while [ ! -e " + release +
                 " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\nfi\n");
  LogPipe out;
  Logger log(out.fds[1]);
  OnChangeRunner runner(path, log, out.fds[1]);
  runner.Queue({IpFamily::V4, "slow", {}, {}});
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (readFile(runs).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(readFile(runs), "A slow\n");
  for (const auto& [type, address] : {std::pair{IpFamily::V4, "a1"},
                                      {IpFamily::V6, "b1"},
                                      {IpFamily::V4, "a2"},
                                      {IpFamily::V6, "b2"},
                                      {IpFamily::V4, "a3"}}) {
    runner.Queue({type, address, {}, {}});
  }
  // Queue() came back while the slow run still waited.
  EXPECT_EQ(readFile(runs), "A slow\n");
  std::ofstream(release).put('x');
  ASSERT_TRUE(runner.Idle(20s));
  EXPECT_EQ(readFile(runs), "A slow\nAAAA b2\nA a3\n");
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(out.messages(), std::vector<std::string>{});
}

TEST(OnChangeRunnerConcurrent, ReapsEveryRunAndCountsEveryFailure) {
  TempDir dir("tolva-on-change");
  ASSERT_FALSE(dir.path.empty());
  const std::string path = script(dir, "exit", "exit $TOLVA_ADDRESS\n");
  LogPipe out;
  Logger log(out.fds[1]);
  OnChangeRunner runner(path, log, out.fds[1]);
  for (int i = 0; i < 100; ++i) {
    runner.Queue({IpFamily::V4, std::to_string(i % 2), {}, {}});
    ASSERT_TRUE(runner.Idle(10s)) << "run " << i;
  }
  EXPECT_EQ(children(), "");
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(out.messages(),
            std::vector<std::string>(50, "on_change：" + path + "，运行失败：退出状态 1"));
}

TEST(OnChangeRunnerConcurrent, EndingTheRunnerEndsAndReapsTheRunUnderWay) {
  TempDir dir("tolva-on-change");
  ASSERT_FALSE(dir.path.empty());
  const std::string started = dir.path + "/started";
  const std::string path = script(dir, "slow", "echo $$ > " + started + "\nexec sleep 30\n");
  LogPipe out;
  Logger log(out.fds[1]);
  pid_t pid = 0;
  {
    OnChangeRunner runner(path, log, out.fds[1]);
    runner.Queue({});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((pid = std::atoi(readFile(started).c_str())) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(pid, 0);
  }
  EXPECT_EQ(children(), "");
  EXPECT_TRUE(gone(pid, 1s));
  ASSERT_TRUE(log.Flush(5s));
  EXPECT_EQ(out.messages(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolva
