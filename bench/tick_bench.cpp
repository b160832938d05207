// tick_bench: the CPU and wall time of one update cycle, in-process, against
// the loopback fake network:
// - a steady tick (the address unchanged) on a warm pooled connection, on a cold
//   client that connects and handshakes afresh, and on the floor (floor.c);
// - a changed address with N records: a lookup, then a listing and an update
//   per record, for tolva and for the floor; the cost must grow linearly in N.
// The server runs in a child process, so the CPU time reported is the whole
// process's and all of it is the client's, libcurl's threads included.
// Counters say how many TLS handshakes, connections and loads of the trusted
// roots the cycles caused.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/floor.h"
#include "tolva/cycle.h"
#include "tolva/dnspod.h"
#include "tolva/http.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"
#include "tolva/public_ip.h"
#include "tolva/schedule.h"

namespace {

// Loads of the trusted roots: OpenSSL opens the CA file each time it builds a
// store from it. Counted by standing in for fopen, which libcrypto calls.
std::atomic<long> caLoads{0};

template <typename Open>
FILE* countedOpen(const char* symbol, const char* path, const char* mode) {
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, symbol));
  if (bench::Net != nullptr && path != nullptr && bench::Net->CaFile() == path) ++caLoads;
  return real(path, mode);
}

constexpr const char* token = "10001,bench0token";

tolva::Config configWith(int records) {
  tolva::Config config{token, {}};
  for (int i = 0; i < records; ++i) {
    std::string domain = "d";
    domain += std::to_string(i) + ".example.com";
    config.DomainList.push_back({domain, "www"});
  }
  return config;
}

// What one tolva process holds, made the way main() and the schedule make it.
struct Daemon {
  explicit Daemon(const tolva::Config& config, const std::string& echoPath)
      : config(config),
        http(bench::NetEnvironment()),
        log(bench::NullLog()),
        client(http, config.LoginToken, bench::Net->Url("")),
        echoUrl(bench::Net->Url(echoPath)),
        services{
            {{tolva::IpFamily::V4,
              [this] { return tolva::GetPublicNetworkIp(http, echoUrl, tolva::IpFamily::V4); }}},
            log,
            last} {}
  void Cycle() { tolva::UpdateDnspodRecords(client, config, services); }
  // Whether a first cycle published the address, having walked the records.
  bool FirstWalk(int) {
    Cycle();
    return !last.Get(tolva::IpFamily::V4).empty();
  }

  const tolva::Config config;
  tolva::HttpClient http;
  tolva::Logger log;
  tolva::LastPublicIp last;
  tolva::DNSPod client;
  const std::string echoUrl;
  const tolva::CycleServices services;
};

// Per 1,000 cycles, what the server and the CA counter saw during the loop.
class Counted {
 public:
  Counted() : before(bench::Net->Read()), loadsBefore(caLoads.load()) {}
  // `cycles`: how many the loop ran; 0 for one per iteration.
  void Report(benchmark::State& state, long cycles = 0) {
    const double n = static_cast<double>(cycles > 0 ? cycles : state.iterations());
    const bench::BenchNet::Counts after = bench::Net->Read();
    const double per1k = 1000.0 / n;
    state.counters["handshakes/1k"] =
        static_cast<double>(after.Handshakes - before.Handshakes) * per1k;
    state.counters["connects/1k"] =
        static_cast<double>(after.Connections - before.Connections) * per1k;
    state.counters["ca_loads/1k"] = static_cast<double>(caLoads.load() - loadsBefore) * per1k;
    state.counters["requests/cycle"] = static_cast<double>(after.Requests - before.Requests) / n;
  }

 private:
  bench::BenchNet::Counts before;
  long loadsBefore;
};

// A cycle on a thread of its own, made and joined each time, as the schedule
// ran every cycle before it kept its threads: the difference to SteadyTickWarm
// is the cost of the thread.
void SteadyTickOnThread(benchmark::State& state) {
  Daemon d(configWith(1), "ip");
  d.Cycle();
  Counted counted;
  for (auto _ : state) std::thread([&d] { d.Cycle(); }).join();
  counted.Report(state);
}
BENCHMARK(SteadyTickOnThread)
    ->Iterations(1000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// The schedule itself at the daemon's 30 s period, on a clock that jumps to
// each tick after 20 ms of real idling, so each tick starts with cold caches as
// in the daemon. The CPU of the whole process per tick is reported (the server
// runs in another process), with whatever threads the schedule makes.
void ScheduledSteadyTick(benchmark::State& state) {
  using Clock = tolva::ScheduleSettings::Clock;
  const tolva::Config config = configWith(1);
  tolva::HttpClient http(bench::NetEnvironment());
  tolva::Logger log(bench::NullLog());
  tolva::LastPublicIp last;
  Clock::time_point fake = Clock::now();
  tolva::ScheduleSettings settings;
  settings.Period = std::chrono::seconds(30);
  settings.EchoUrls[tolva::IpFamily::V4] = bench::Net->Url("ip");
  settings.ApiBase = bench::Net->Url("");
  settings.Now = [&fake] { return fake; };
  settings.SleepUntil = [&fake](Clock::time_point t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fake = std::max(fake, t);
  };
  settings.Ticks = 0;  // one cycle: it walks the record and warms the pool
  tolva::RunSchedule(config, http, log, last, settings);
  if (last.Get(tolva::IpFamily::V4) != "192.0.2.7")
    return state.SkipWithError("the first cycle did not publish");
  const long ticks = state.range(0);
  for (auto _ : state) {
    Counted counted;
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    settings.Ticks = ticks - 1;
    tolva::RunSchedule(config, http, log, last, settings);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    counted.Report(state, ticks);
    const double cpu = static_cast<double>(after.tv_sec - before.tv_sec) * 1e6 +
                       static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e3;
    state.counters["cpu_us/tick"] = cpu / static_cast<double>(ticks);
  }
}
BENCHMARK(ScheduledSteadyTick)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void SteadyTickCold(benchmark::State& state) {
  const tolva::Config config = configWith(1);
  Counted counted;
  for (auto _ : state) {
    // A client of its own each time: a new connection, TLS session and store.
    Daemon d(config, "ip");
    d.last.Set(tolva::IpFamily::V4, "192.0.2.7");
    d.Cycle();
  }
  counted.Report(state);
}
BENCHMARK(SteadyTickCold)->Iterations(200)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Cycles that overlap: four at once, each lookup answered after 200 ms, so
// each needs a handle of its own. The roots are read once for all of them.
void OverlappingCycles(benchmark::State& state) {
  const long loadsBefore = caLoads.load();
  Daemon d(configWith(1), "ip/slow");
  d.last.Set(tolva::IpFamily::V4, "192.0.2.7");
  for (auto _ : state) {
    std::vector<std::thread> cycles;
    for (int i = 0; i < 4; ++i) cycles.emplace_back([&d] { d.Cycle(); });
    for (std::thread& t : cycles) t.join();
  }
  state.counters["handles"] = d.http.HandlesMade();
  state.counters["idle_handles"] = d.http.IdleHandles();
  state.counters["ca_loads"] = static_cast<double>(caLoads.load() - loadsBefore);
  state.counters["store_loads"] = d.http.TrustStoreLoads();
}
BENCHMARK(OverlappingCycles)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Floor {
  explicit Floor(const tolva::Config& config, const std::string& echoPath) {
    for (const tolva::DomainConfig& r : config.DomainList) {
      domainText.push_back(r.Domain);
      prefixText.push_back(r.Prefix);
    }
    for (size_t i = 0; i < domainText.size(); ++i) {
      domains.push_back(domainText[i].c_str());
      prefixes.push_back(prefixText[i].c_str());
    }
    client = FloorOpen(bench::Net->Url(echoPath).c_str(), bench::Net->Url("").c_str(), token,
                       bench::Net->CaFile().c_str());
  }
  ~Floor() { FloorClose(client); }
  int Cycle() {
    return FloorCycle(client, domains.data(), prefixes.data(), static_cast<int>(domains.size()),
                      bench::NullLog());
  }
  // Whether a first cycle re-pointed every one of the `records`.
  bool FirstWalk(int records) { return client != nullptr && Cycle() == records; }

  std::vector<std::string> domainText, prefixText;
  std::vector<const char*> domains, prefixes;
  FloorClient* client = nullptr;
};

// The floor at the same pace: 20 ms of idling before each tick.
void FloorPacedSteadyTick(benchmark::State& state) {
  Floor f(configWith(1), "ip");
  if (f.client == nullptr || f.Cycle() != 1) return state.SkipWithError("the floor's walk failed");
  const long ticks = state.range(0);
  for (auto _ : state) {
    Counted counted;
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    for (long i = 0; i < ticks; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      f.Cycle();
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    counted.Report(state, ticks);
    const double cpu = static_cast<double>(after.tv_sec - before.tv_sec) * 1e6 +
                       static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e3;
    state.counters["cpu_us/tick"] = cpu / static_cast<double>(ticks);
  }
}
BENCHMARK(FloorPacedSteadyTick)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The cycles of a steady tick and of a changed address, for tolva (Daemon)
// and the floor (Floor): a first cycle walks the records and leaves a pooled
// connection, then each iteration is one cycle. `records` 0: as many as the
// benchmark's argument, and the cost is fitted to it.
template <typename Subject>
void Cycles(benchmark::State& state, const char* echoPath, int records) {
  const bool scaled = records == 0;
  if (scaled) records = static_cast<int>(state.range(0));
  Subject subject(configWith(records), echoPath);
  if (!subject.FirstWalk(records)) return state.SkipWithError("the first walk failed");
  Counted counted;
  for (auto _ : state) subject.Cycle();
  counted.Report(state);
  if (scaled) state.SetComplexityN(records);
}

const bool registered = [] {
  using benchmark::RegisterBenchmark;
  for (auto* b : {RegisterBenchmark("SteadyTickWarm", Cycles<Daemon>, "ip", 1),
                  RegisterBenchmark("FloorSteadyTick", Cycles<Floor>, "ip", 1)}) {
    b->Iterations(1000)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
  }
  for (auto* b : {RegisterBenchmark("ChangedAddress", Cycles<Daemon>, "ip/every/1", 0),
                  RegisterBenchmark("FloorChangedAddress", Cycles<Floor>, "ip/every/1", 0)}) {
    b->Arg(1)
        ->Arg(10)
        ->Arg(100)
        ->Complexity(benchmark::oN)
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

extern "C" FILE* fopen(const char* __restrict path, const char* __restrict mode) {
  return countedOpen<FILE* (*)(const char*, const char*)>("fopen", path, mode);
}
extern "C" FILE* fopen64(const char* __restrict path, const char* __restrict mode) {
  return countedOpen<FILE* (*)(const char*, const char*)>("fopen64", path, mode);
}

int main(int argc, char** argv) { return bench::RunBenchmarks(argc, argv); }
