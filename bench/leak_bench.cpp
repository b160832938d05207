// leak_bench: a leak watch. The real schedule runs 1,000 cycles to warm up and
// then 10,000 more, 2 ms apart, against the loopback fake network; the address
// changes every 50 lookups, so every 50th cycle walks both records. Resident
// memory, open descriptors and threads are read at the start, after the
// warm-up and at the end: after the warm-up they must not grow.
// Two ways: "daemon" keeps the real 30 s period on a clock that jumps to each
// tick after 2 ms, so the schedule works as in the daemon (each cycle over
// before the next tick, so one kept thread runs them all); "short" sets a 2 ms
// period, under which cycles may overlap and need threads and handles of their
// own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "bench/bench_main.h"
#include "bench/proc_figures.h"
#include "tolva/http.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"
#include "tolva/schedule.h"

namespace {

void LeakWatch(benchmark::State& state) {
  const long warmCycles = 1000, cycles = state.range(0);
  const bool daemonPeriod = state.range(1) == 1;
  using Clock = tolva::ScheduleSettings::Clock;
  Clock::time_point fake = Clock::now();
  for (auto _ : state) {
    const bench::ProcFigures start = bench::ReadProcFigures();
    tolva::HttpClient http(bench::NetEnvironment());
    tolva::Logger log(bench::NullLog());
    tolva::LastPublicIp last;
    const tolva::Config config{"10001,bench0token",
                               {{"a.example.com", "www"}, {"b.example.com", "www"}}};
    tolva::ScheduleSettings settings;
    settings.Period = std::chrono::milliseconds(2);
    if (daemonPeriod) {
      settings.Period = std::chrono::seconds(30);
      settings.Now = [&fake] { return fake; };
      settings.SleepUntil = [&fake, &http](Clock::time_point t) {
        // As at the real period, a walk ends long before the next tick: wait
        // (bounded) until its handle is back in the pool and no request has
        // come for a while, so that no lookup overlaps it.
        long seen = -1;
        for (int i = 0; i < 400; ++i) {
          const long requests = bench::Net->Read().Requests;
          if (requests == seen && http.IdleHandles() == http.HandlesMade()) break;
          seen = requests;
          std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fake = std::max(fake, t);
      };
    }
    settings.EchoUrls[tolva::IpFamily::V4] = bench::Net->Url("ip/every/50");
    settings.ApiBase = bench::Net->Url("");
    settings.Ticks = warmCycles - 1;  // one cycle at once, one per tick
    tolva::RunSchedule(config, http, log, last, settings);
    const bench::ProcFigures warm = bench::ReadProcFigures();
    const bench::BenchNet::Counts warmCounts = bench::Net->Read();
    settings.Ticks = cycles - 1;
    tolva::RunSchedule(config, http, log, last, settings);
    const bench::ProcFigures end = bench::ReadProcFigures();
    const bench::BenchNet::Counts endCounts = bench::Net->Read();

    auto figure = [&state](const char* name, long startValue, long warmValue, long endValue) {
      state.counters[std::string(name) + "_start"] = static_cast<double>(startValue);
      state.counters[std::string(name) + "_warm"] = static_cast<double>(warmValue);
      state.counters[std::string(name) + "_end"] = static_cast<double>(endValue);
    };
    figure("rss_kb", start.RssKb, warm.RssKb, end.RssKb);
    figure("anon_kb", start.AnonKb, warm.AnonKb, end.AnonKb);
    figure("fds", start.Fds, warm.Fds, end.Fds);
    figure("threads", start.Threads, warm.Threads, end.Threads);
    state.counters["hwm_kb_end"] = static_cast<double>(end.HwmKb);
    state.counters["requests"] = static_cast<double>(endCounts.Requests - warmCounts.Requests);
    state.counters["handshakes"] =
        static_cast<double>(endCounts.Handshakes - warmCounts.Handshakes);
  }
}
BENCHMARK(LeakWatch)
    ->ArgsProduct({{10000}, {1, 0}})
    ->ArgNames({"cycles", "daemon"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunBenchmarks(argc, argv); }
