// The program's start-up, run as a child process: what it prints on each
// stream and the status it ends with.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tolva/banner.h"
#include "tolva/cmdline.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackServer;
using testsupport::ProgramRun;
using testsupport::Request;
using testsupport::Response;
using testsupport::RunProgram;

// The program this build made; TOLVA_BINARY names a copy of it when the tests
// run from a copy of the build (tools/unit-tests, as another user).
const std::string binary = std::getenv("TOLVA_BINARY") ? std::getenv("TOLVA_BINARY") : TOLVA_BINARY;
const std::string defaultPath = fs::path(binary).parent_path().string() + "/tolva.ini";

using testsupport::TempDir;

// A clean environment: nothing the program reads, so no run reaches a network.
const std::vector<std::string> quietEnv = {"PATH=/usr/bin:/bin"};

ProgramRun run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"tolva"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(binary, argv, quietEnv);
}

TEST(Startup, ShowsUsageAndEndsWithTwoOnHelpAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // before the usage text
  };
  const Case cases[] = {
      {{"-h"}, ""},
      {{"--help=yes"}, ""},
      {{"-c", "x.ini", "-h"}, ""},  // the usage text still shows the default path
      {{"-c"}, "flag needs an argument: -c\n"},
      {{"-v"}, "flag provided but not defined: -v\n"},
      {{"---c"}, "bad flag syntax: ---c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Out, BannerText());
    EXPECT_EQ(r.Err, c.message + UsageText("tolva", defaultPath));
  }
}

TEST(Startup, EndsQuietlyWithZeroOnAnUnusableConfiguration) {
  TempDir dir;
  const std::string tokenOnly = dir.Write("token.ini", "[common]\nid = 1\ntoken = abc\n");
  const std::string recordsOnly =
      dir.Write("records.ini", "[domain<a>]\ndomain = example.com\nprefix = www\n");
  const std::vector<std::vector<std::string>> cases = {
      {"-c", dir.path + "/missing.ini"},
      {"-c="},
      {"-c", dir.path},  // a directory
      {"-c", tokenOnly},
      {"--c=" + recordsOnly},
      {"-c", "/dev/zero"},  // a device is no configuration file, and is not read forever
      {"-c", recordsOnly, "-c", tokenOnly},  // the last value counts
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ProgramRun r = run(args);
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, BannerText());
    EXPECT_EQ(r.Err, "");
  }
}

TEST(Startup, EndsWithTwoAndSaysWhyOnAnInterfaceNameTooLong) {
  TempDir dir;
  const std::string path =
      dir.Write("tolva.ini",
                "[common]\nid = 1\ntoken = abc\nipv6_interface = enx0123456789abcd\n"
                "[domain<a>]\ndomain = example.com\nprefix = www\n");
  const ProgramRun r = run({"-c", path});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, BannerText());
  EXPECT_EQ(r.Err, "tolva: " + path +
                       ": ipv6_interface names \"enx0123456789abcd\", longer than an interface "
                       "name can be (15 bytes)\n");
}

TEST(Startup, EndsQuietlyOnAConfigurationThatNeverEnds) {
  // Its size says 0, and it reads on for as long as the address space: past
  // the cap on what start-up reads, it counts as unreadable. The run that read
  // on is the one that uses up 5 s of CPU, however loaded the machine; the
  // wall-clock deadline is there for a run that waits instead, and is far past
  // what the load makes of a run that ends.
  const ProgramRun r = RunProgram(binary, {"tolva", "-c", "/proc/self/pagemap"}, quietEnv,
                                  std::chrono::seconds(90), nullptr, std::chrono::seconds(5));
  EXPECT_EQ(r.ExitCode, 0);  // -1: ended by a signal, or still running at the deadline
  EXPECT_EQ(r.Signal, 0) << "SIGXCPU: it used up its CPU time";
  EXPECT_EQ(r.Out, BannerText());
  EXPECT_EQ(r.Err, "");
  // The largest peak of the children waited for: this run or a smaller one.
  struct rusage usage {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 100 * 1024) << "kB";
}

TEST(Startup, DefaultPathSitsBesideTheProgramAndIsQuotedInTheUsage) {
  TempDir dir("tolva \"q\\ \t\xc2\xa0");
  ASSERT_FALSE(dir.path.empty());
  const std::string copy = dir.path + "/tolva";
  std::error_code ec;
  fs::copy_file(binary, copy, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::permissions(copy, fs::perms::owner_all, ec);

  const ProgramRun help = RunProgram(copy, {"./my tolva", "-h"}, quietEnv);
  EXPECT_EQ(help.ExitCode, 2);
  EXPECT_EQ(help.Err, "Usage of ./my tolva:\n  -c string\n    \t (default " +
                          QuoteText(dir.path + "/tolva.ini") + ")\n");
  EXPECT_NE(help.Err.find("\\\"q\\\\ \\t\\u00a0-"), std::string::npos) << help.Err;

  // With no -c the file beside the program is read, also when a plain argument
  // before -c stops the reading. Being usable, it starts the schedule, which
  // runs until it is stopped: once its first lookup has come to the proxy,
  // which refuses it, past where an unusable file would have ended it.
  dir.Write("tolva.ini", "[common]\nid = 1\ntoken = t\n[domain<a>]\ndomain = d\nprefix = p\n");
  LoopbackServer proxy({}, [](const Request&) { return Response{.Status = 403, .Close = true}; });
  ASSERT_FALSE(proxy.StartError()) << proxy.StartError().Message();
  const std::vector<std::string> deadEnd = {"HTTPS_PROXY=" + proxy.Url(""),
                                            "HTTP_PROXY=" + proxy.Url("")};
  for (const auto& argv :
       std::vector<std::vector<std::string>>{{"tolva"}, {"tolva", "x", "-c", "/nonexistent"}}) {
    SCOPED_TRACE(testing::PrintToString(argv));
    const size_t seen = proxy.Requests().size();
    const ProgramRun r = RunProgram(copy, argv, deadEnd, std::chrono::seconds(30),
                                    [&] { return proxy.Requests().size() > seen; });
    EXPECT_GT(proxy.Requests().size(), seen);
    EXPECT_EQ(r.ExitCode, -1);  // still running when stopped
    EXPECT_EQ(r.Out, BannerText());
    EXPECT_EQ(r.Err, "");  // a failed address lookup is not reported
  }
}

}  // namespace
}  // namespace tolva
