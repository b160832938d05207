// The built program where the system gives it no thread (a service user at
// its limit of processes): the update cycle it starts at once still runs at
// once, on the thread that keeps the schedule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/no_threads.h"
#include "tests/support/temp_dir.h"
#include "tolva/settings.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;

// The echo service's host as the program was built with it.
std::string echoHost() {
  std::string host = PublicIpEchoUrl;
  host.erase(0, host.find("://") + 3);
  return host.substr(0, host.find_first_of(":/"));
}

TEST(Startup, RunsTheFirstCycleAtOnceWhenNoThreadCanBeMade) {
#ifdef TOLVA_EMULATED
  GTEST_SKIP() << "the user-mode emulator that runs the program needs threads of its own";
#endif
  // The child becomes an unprivileged user, who must reach the program and
  // its configuration.
  testsupport::TempDir dir("tolva-no-thread");
  ASSERT_FALSE(dir.path.empty());
  const std::string program = dir.path + "/tolva";
  std::error_code ec;
  // TOLVA_BINARY names a copy of the program when the tests run from a copy of
  // the build (tools/unit-tests, as an unprivileged user).
  const char* const built = std::getenv("TOLVA_BINARY");
  fs::copy_file(built != nullptr ? built : TOLVA_BINARY, program, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string config =
      dir.Write("tolva.ini", "[common]\nid = 1\ntoken = t\n[domain<a>]\ndomain = d\nprefix = p\n");
  ASSERT_EQ(
      chmod(dir.path.c_str(), 0755) | chmod(program.c_str(), 0755) | chmod(config.c_str(), 0644),
      0);

  // Every exchange goes through this proxy, which refuses it: only its
  // arrival counts.
  LoopbackServer proxy({}, [](const Request&) {
    return Response{.Status = 502, .Reason = "Bad Gateway", .Close = true};
  });
  ASSERT_FALSE(proxy.StartError()) << proxy.StartError().Message();
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  std::vector<std::string> args = {"tolva", "-c", config};
  std::vector<std::string> env = {"HTTPS_PROXY=" + url, "HTTP_PROXY=" + url};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  testsupport::ChildProcess child([&](int report) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    std::string said = testsupport::ForbidThreads();
    if (!said.empty()) {
      said = "skip: " + said;
    } else {
      execve(program.c_str(), argv.data(), envp.data());
      said = "cannot execute the program: " + std::string(std::strerror(errno));
    }
    (void)!write(report, said.data(), said.size());
  });
  ASSERT_GT(child.Pid(), 0);
  const std::string said = child.Report(10s);
  if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << said.substr(6);
  ASSERT_EQ(said, "");
  ASSERT_TRUE(child.Running())
      << "the child ended before it ran the program, or the program at once";

  // The first tick comes 30 s after the start: a lookup before it is the
  // start-up cycle's.
  const auto tick = start + 30s;
  std::vector<Request> seen;
  bool inTime = true;
  while (seen.empty() && inTime) {
    std::this_thread::sleep_for(20ms);
    seen = proxy.Requests();
    inTime = std::chrono::steady_clock::now() < tick;  // read after them: seen in time, sent before
  }
  ASSERT_TRUE(inTime && !seen.empty()) << "no lookup before the first tick";
  EXPECT_NE(seen.front().Target.find(echoHost()), std::string::npos) << seen.front().Target;
  EXPECT_TRUE(child.Running()) << "the program ended without a thread to spare";
}

}  // namespace
}  // namespace tolva
