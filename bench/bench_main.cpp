// bench/bench_main.cpp: the shared start of the benchmark programs.
#include "bench/bench_main.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <optional>

#include "tolva/http.h"

namespace bench {

// Holds the BenchNet on RunBenchmarks' stack while the benchmarks run; it is null before and
// after, so only benchmark bodies may use it.
BenchNet* Net = nullptr;

tolva::EnvLookup NetEnvironment() {
  // The CA path is copied into the lambda here, so the lookup needs Net only at this call and not
  // when it is later asked.
  const std::string ca = Net->CaFile();
  return [ca](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "SSL_CERT_FILE") return ca;
    return std::nullopt;
  };
}

int NullLog() {
  // Opened on the first call and shared by every later caller; a failed open gives -1 each time.
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

int RunBenchmarks(int argc, char** argv) {
  BenchNet net;
  if (!net.Error().empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], net.Error().c_str());
    return 1;
  }
  Net = &net;
  if (tolva::InitHttp()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Net = nullptr;
  return 0;
}

}  // namespace bench
