// bench/bench_main.h: what every in-process benchmark program shares: the one
// fake network, started before any thread, and the environment that points
// tolva's HTTP client at its CA and at no proxy.
#pragma once

#include <string>

#include "bench/bench_net.h"
#include "tolva/proxy.h"

namespace bench {

// The fake network of the run; set while RunBenchmarks runs them.
extern BenchNet* Net;

// SSL_CERT_FILE is the fake network's CA; every other variable is unset.
tolva::EnvLookup NetEnvironment();

// A descriptor for log lines that nobody reads.
int NullLog();

// The body of each benchmark program's main(): starts the fake network (it
// forks, so call this before any thread exists), initialises libcurl, and runs
// the benchmarks that the command line selects. Returns the exit status.
int RunBenchmarks(int argc, char** argv);

}  // namespace bench
