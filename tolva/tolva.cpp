// tolva: keeps DNSPod A and AAAA records pointed at this machine's public IPv4
// and IPv6 addresses.
// main() prints the banner, reads the command line and the configuration, and
// hands a usable configuration to the update schedule, which never returns.
#include <cstdio>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tolva/banner.h"
#include "tolva/cmdline.h"
#include "tolva/config.h"
#include "tolva/http.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"
#include "tolva/on_change.h"
#include "tolva/process_setup.h"
#include "tolva/relative_file.h"
#include "tolva/schedule.h"

namespace {

void writeError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int run(int argc, char** argv) {
  tolva::Welcome();
  const std::string defaultPath = tolva::RelativeFile("tolva.ini");

  // An empty argument vector is read as one that holds only the program's name.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tolva";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const tolva::CommandLine line = tolva::ParseCommandLine(args, defaultPath);
  if (line.Result == tolva::CommandLine::Outcome::Error) {
    writeError(line.Message + "\n" + tolva::UsageText(program, defaultPath));
    return 2;
  }
  if (line.Result == tolva::CommandLine::Outcome::Help) {
    writeError(tolva::UsageText(program, defaultPath));
    return 2;
  }

  const tolva::Config config = tolva::GetIniConfig(line.ConfigPath);
  if (!config.Problem.empty()) {
    writeError("tolva: " + line.ConfigPath + ": " + config.Problem + "\n");
    return 2;
  }
  if (config.Empty()) return 0;
  if (const tolva::Error err = tolva::CheckConfig(config)) {
    writeError("tolva: " + err.Message() +
               "; fix the configuration, tolva does not start without it\n");
    return 2;
  }

  // One-time set-up, while this is still the only thread. The configuration's
  // document is gone: what it took goes back before the first cycle.
  tolva::TuneMemory();
  tolva::ReturnFreeMemory();
  tzset();
  for (const tolva::Error& err : {tolva::LimitThreadStacks(), tolva::InitHttp()}) {
    if (err) {
      writeError("tolva: " + err.Message() + "\n");
      return 1;
    }
  }
  tolva::HttpClient http(tolva::ProcessEnvironment());
  tolva::Logger log;
  tolva::LastPublicIp last;
  // Made only when asked for: without on_change no thread or process is added.
  std::optional<tolva::OnChangeRunner> onChange;
  tolva::ScheduleSettings settings;
  if (!config.OnChange.empty()) {
    settings.OnChange = &onChange.emplace(config.OnChange, log, 2);
  }
  tolva::RunSchedule(config, http, log, last, settings);  // never returns
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: the descriptors, and the memory that is about
  // to hold the token.
  for (const tolva::Error& err : {tolva::OpenStandardStreams(), tolva::ForbidCoreDumps()}) {
    if (err) {
      writeError("tolva: " + err.Message() + "\n");
      return 1;
    }
  }
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Start-up itself ran out of memory (a configuration that cannot be read
    // into memory is an unusable one and ends quietly before this).
    static const char message[] = "tolva: out of memory\n";
    std::fwrite(message, 1, sizeof message - 1, stderr);
    return 1;
  }
}
