// tolva-check: says in plain words what tolva would do with a configuration
// file, and why it would stay quiet. main() reads the command line as tolva
// does, checks the file, then (unless --offline) the echo services and the
// DNSPod records, and ends with 0 when tolva would run and update, 1 when not,
// 2 on a bad command line. It changes nothing at DNSPod.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "tolva/check_verdict.h"
#include "tolva/cmdline.h"
#include "tolva/config_check.h"
#include "tolva/http.h"
#include "tolva/network_check.h"
#include "tolva/process_setup.h"
#include "tolva/proxy.h"
#include "tolva/relative_file.h"
#include "tolva/settings.h"

namespace {

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void writeFindings(const std::vector<tolva::Finding>& findings) {
  std::string text;
  for (const tolva::Finding& finding : findings) text += tolva::FindingLine(finding);
  write(stdout, text);
}

std::string usageText(const std::string& program, const std::string& defaultPath) {
  return "Usage of " + program + ":\n  -c string\n    \tthe configuration file (default " +
         tolva::QuoteText(defaultPath) +
         ")\n  -offline\n    \tcheck the file only: ask neither the echo services nor DNSPod\n";
}

int run(int argc, char** argv) {
  const std::string defaultPath = tolva::RelativeFile("tolva.ini");
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tolva-check";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const tolva::CommandLine line = tolva::ParseCommandLine(args, defaultPath, {"offline"});
  if (line.Result == tolva::CommandLine::Outcome::Error) {
    write(stderr, line.Message + "\n" + usageText(program, defaultPath));
    return 2;
  }
  if (line.Result == tolva::CommandLine::Outcome::Help) {
    write(stderr, usageText(program, defaultPath));
    return 2;
  }
  const bool offline = !line.Switches.empty();

  const tolva::ConfigCheck config = tolva::CheckConfigFile(line.ConfigPath);
  writeFindings(config.Findings);
  tolva::NetworkCheck network;
  const bool ask = !offline && !config.Loaded.Empty() && config.CanLogIn;
  if (ask) {
    if (const tolva::Error err = tolva::InitHttp()) {
      write(stderr, "tolva-check: " + err.Message() + "\n");
      return 1;
    }
    tolva::HttpClient http(tolva::ProcessEnvironment());
    network = tolva::CheckNetwork(
        config.Loaded, http,
        {tolva::PublicIpEchoUrl, tolva::PublicIpv6EchoUrl, tolva::DnspodApiBase});
    writeFindings(network.Findings);
  }
  const tolva::Verdict verdict = tolva::JudgeCheck(config, ask ? &network : nullptr);
  writeFindings({verdict.Last});
  return verdict.ExitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // As tolva does, before anything is opened: its memory holds the token too.
  for (const tolva::Error& err : {tolva::OpenStandardStreams(), tolva::ForbidCoreDumps()}) {
    if (err) {
      write(stderr, "tolva-check: " + err.Message() + "\n");
      return 1;
    }
  }
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    static const char message[] = "tolva-check: out of memory\n";
    std::fwrite(message, 1, sizeof message - 1, stderr);
    return 1;
  }
}
