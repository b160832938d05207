// tolva-check run as a child process: its command line, its lines and its
// exit status, and what it says of the configuration the package ships.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/data_file.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tolva/cmdline.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackServer;
using testsupport::ProgramRun;
using testsupport::Request;
using testsupport::Response;
using testsupport::RunProgram;
using testsupport::TempDir;

// The check this build made, or the copy that TOLVA_CHECK_BINARY names.
const std::string checkBinary =
    std::getenv("TOLVA_CHECK_BINARY") ? std::getenv("TOLVA_CHECK_BINARY") : TOLVA_CHECK_BINARY;
// As with checkBinary, TOLVA_BINARY in the environment overrides the compiled-in path; the
// shipped-configuration test runs tolva itself from it.
const std::string tolvaBinary =
    std::getenv("TOLVA_BINARY") ? std::getenv("TOLVA_BINARY") : TOLVA_BINARY;
// Only PATH reaches the children, so no proxy variable from the test's own environment leaks into
// a run.
const std::vector<std::string> quietEnv = {"PATH=/usr/bin:/bin"};

// An id, a token and one domain record; the final check line counts this as 1 record.
constexpr char good[] =
    "[common]\nid = 4711\ntoken = 3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d\n"
    "[domain<home>]\ndomain = example.com\nprefix = home\n";

// Splits on newlines: a trailing newline adds no empty last line, and an empty text gives no
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line of standard output is one finding, marked.
void expectFindings(const std::string& out) {
  ASSERT_FALSE(out.empty());
  // lines() would still split out a last line that lacks its newline, so the newline is checked
  // separately.
  EXPECT_EQ(out.back(), '\n');
  for (const std::string& line : lines(out)) {
    // rfind with position 0 matches only at the start, so each line must begin with one of the
    // three marks.
    const bool marked = line.rfind("ok: ", 0) == 0 || line.rfind("warning: ", 0) == 0 ||
                        line.rfind("error: ", 0) == 0;
    EXPECT_TRUE(marked) << line;
  }
}

// Rebuilds the usage text tolva-check prints, quoting the default path with QuoteText as the
// program does.
std::string usage(const std::string& program, const std::string& defaultPath) {
  return "Usage of " + program + ":\n  -c string\n    \tthe configuration file (default " +
         QuoteText(defaultPath) +
         ")\n  -offline\n    \tcheck the file only: ask neither the echo services nor DNSPod\n";
}

TEST(CheckProgram, EndsWithTwoOnABadCommandLine) {
  // With no -c, the check reads tolva.ini in its own binary's directory, and the usage shows that
  // file as the default.
  const std::string defaultPath = fs::path(checkBinary).parent_path().string() + "/tolva.ini";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // -h is handled like a bad command line: no message, just the usage, and exit status 2.
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-c"}, "flag needs an argument: -c\n"},
      {{"-offline=yes"}, "flag takes no value: -offline\n"},
      {{"-x"}, "flag provided but not defined: -x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {"tolva-check"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProgramRun r = RunProgram(checkBinary, argv, quietEnv);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.message + usage("tolva-check", defaultPath));
  }
}

TEST(CheckProgram, ReadsTheFileBesideItselfAndEndsWithItsVerdict) {
  TempDir dir("tolva-check-program");
  ASSERT_FALSE(dir.path.empty());
  const std::string copy = dir.path + "/tolva-check";
  std::error_code ec;
  // The copy sits in a fresh directory, so the file beside it is one this test controls.
  fs::copy_file(checkBinary, copy, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::permissions(copy, fs::perms::owner_all, ec);

  // No file beside it yet.
  ProgramRun r = RunProgram(copy, {"tolva-check", "--offline"}, quietEnv);
  // A missing default file is a finding on standard output with exit status 1, not a usage error.
  EXPECT_EQ(r.ExitCode, 1);
  expectFindings(r.Out);
  EXPECT_NE(
      r.Out.find("error: configuration " + QuoteText(dir.path + "/tolva.ini") + ": no such file\n"),
      std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Err, "");

  dir.Write("tolva.ini", good);
  r = RunProgram(copy, {"tolva-check", "--offline"}, quietEnv);
  EXPECT_EQ(r.ExitCode, 0);
  expectFindings(r.Out);
  EXPECT_EQ(lines(r.Out).back(),
            "ok: tolva would run with this file and keep 1 record up to date (the network was "
            "not asked)");
  // No prefix of good's token may appear anywhere in the findings.
  EXPECT_EQ(r.Out.find("3f2a9c1e"), std::string::npos) << "the secret shows";
}

TEST(CheckProgram, ShippedConfigurationFailsTheCheckAndTolvaStaysQuiet) {
  TempDir dir("tolva-check-program");
  ASSERT_FALSE(dir.path.empty());
  const std::string shipped = dir.Write("tolva.ini", testsupport::DataFile("packaging/tolva.ini"));
  const ProgramRun r =
      RunProgram(checkBinary, {"tolva-check", "--offline", "-c", shipped}, quietEnv);
  EXPECT_EQ(r.ExitCode, 1);
  expectFindings(r.Out);
  EXPECT_NE(r.Out.find("error: [common]: no id"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("error: [common]: no token"), std::string::npos) << r.Out;
  // tolva itself ends at once, logging in nowhere.
  const ProgramRun tolva = RunProgram(tolvaBinary, {"tolva", "-c", shipped}, quietEnv);
  // tolva ends quietly with 0 on the shipped file, while the check reports that same file as an
  // error.
  EXPECT_EQ(tolva.ExitCode, 0);
  EXPECT_EQ(tolva.Err, "");
}

TEST(CheckProgram, AsksTheNetworkUnlessOffline) {
  TempDir dir("tolva-check-program");
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.Write("tolva.ini", good);
  // Every exchange goes to a proxy that refuses it: the check must get as far
  // as the network, say what it met, and end.
  LoopbackServer proxy({}, [](const Request&) { return Response{.Status = 403, .Close = true}; });
  ASSERT_FALSE(proxy.StartError()) << proxy.StartError().Message();
  // Both proxy variables point at the refusing server, so every exchange the check makes is
  // counted in proxy.Requests().
  const std::vector<std::string> deadEnd = {"HTTPS_PROXY=" + proxy.Url(""),
                                            "HTTP_PROXY=" + proxy.Url("")};
  const ProgramRun offline =
      RunProgram(checkBinary, {"tolva-check", "--offline", "-c", path}, deadEnd);
  EXPECT_EQ(offline.ExitCode, 0);
  // With offline set, the check ends with 0 and the proxy has seen no request.
  EXPECT_TRUE(proxy.Requests().empty());

  // This run gets a 60 s deadline, since its exchanges go through the proxy; each refusal becomes
  // an error finding.
  const ProgramRun r =
      RunProgram(checkBinary, {"tolva-check", "-c", path}, deadEnd, std::chrono::seconds(60));
  EXPECT_EQ(r.ExitCode, 1);
  expectFindings(r.Out);
  EXPECT_FALSE(proxy.Requests().empty());
  EXPECT_NE(r.Out.find("error: IPv4 echo service "), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("error: DNSPod, listing example.com: "), std::string::npos) << r.Out;
  // The verdict is the last line; with the exchanges refused, it is an error that still says tolva
  // would run.
  EXPECT_EQ(lines(r.Out).back().rfind("error: tolva would run with this file, but not every", 0),
            0u)
      << r.Out;
}

}  // namespace
}  // namespace tolva
