// month_bench: a month of the daemon's life in a few minutes. 86,400 cycles (30
// days at the 30 s period) run through the ticker, the update cycle, the DNSPod
// client and the HTTP client, all as the program wires them, on a clock that
// jumps to each tick once the cycle before it has ended. The fake network
// (month_net.h) fails about one exchange in five, each of its six ways in
// turn, and changes the address every three hours. Resident memory, heap in
// use, descriptors and threads are read between ticks at the start, after
// every thirtieth of the run (a day, in the full run) and at the end; from the
// first day to the last they must not grow.
//
//   month_bench [cycles [fault]]
//
// cycles: default 86400; 2880 (a day) is a check in a minute. A multiple of
// 30: the readings cut the run in thirtieths. fault: 1 to 6, the fates of
// month_net.h in order; every fault is that one, to see what one costs.
//
// The client's time limit is 300 ms rather than 10 s, so that the exchanges
// that wait it out (one in thirty) cost a quarter of an hour, not 8 hours. Each
// reading comes after two cycles in which nothing fails: a fault just before
// it would leave the pool with a connection more or less, and the descriptors
// would say so, whatever happened a week earlier. The heap in use is
// mallinfo2's: it counts the chunks that glibc keeps in each thread's cache
// (tcache) as in use, up to about 235 kB a thread; run with
// GLIBC_TUNABLES=glibc.malloc.tcache_count=0 to leave them out.
#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/month_net.h"
#include "bench/proc_figures.h"
#include "tolva/cycle.h"
#include "tolva/dnspod.h"
#include "tolva/http.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"
#include "tolva/process_setup.h"
#include "tolva/public_ip.h"
#include "tolva/ticker.h"

namespace {

using Clock = tolva::TickerSettings::Clock;
using namespace std::chrono_literals;

constexpr long cyclesPerDay = 2880;

struct Reading {
  long cycle = 0;
  double seconds = 0;  // of real time since the first cycle began
  bench::ProcFigures proc;
  long heapKb = 0;  // what malloc has handed out and not taken back
  bench::MonthCounts net;
};

Reading read(long cycle, Clock::time_point began) {
  Reading r;
  r.cycle = cycle;
  r.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  r.proc = bench::ReadProcFigures();
  const struct mallinfo2 m = mallinfo2();
  r.heapKb = static_cast<long>((m.uordblks + m.hblkhd) / 1024);
  r.net = bench::ReadMonthCounts(*bench::Net);
  return r;
}

void printRow(const char* label, const Reading& r) {
  std::printf("%-14s %7ld %8.1f %8ld %8ld %8ld %4d %4d %8ld %8ld\n", label, r.cycle, r.seconds,
              r.proc.RssKb, r.proc.AnonKb, r.heapKb, r.proc.Fds, r.proc.Threads, r.net.Handshakes,
              r.net.Requests);
  std::fflush(stdout);
}

// The tick sleep of the run: it waits until the cycles started so far have
// ended, as at the real period, where a cycle is long over before the next
// tick; then it reads the figures when one is due, and jumps the clock.
class MonthClock {
 public:
  explicit MonthClock(long every) : every(every) { fake = Clock::now().time_since_epoch().count(); }

  Clock::time_point Now() const { return Clock::time_point(Clock::duration(fake.load())); }

  // The cycle's wrapper: counts its end.
  void Ended() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++ended;
      endedOn = gettid();
    }
    cycleEnded.notify_all();
  }

  // Called by one thread at a time, once before each tick.
  void SleepUntil(Clock::time_point tick) {
    const long started = ++sleeps;  // the cycle at once, and one after each sleep
    pid_t ranOn = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // A cycle makes at most 5 exchanges (a lookup, then a listing and an
      // update per record), each within the 300 ms limit.
      if (!cycleEnded.wait_for(lock, 30s, [&] { return ended >= started; })) ++late;
      ranOn = endedOn;
    }
    waitAsleep(ranOn);
    // A 408 + close drawn in that cycle reaches the idle connection before
    // the next tick, as it would in the 30 s between.
    const bench::MonthCounts counts = bench::ReadMonthCounts(*bench::Net);
    const long strays = counts.Lookups[bench::StrayTimeout] + counts.Api[bench::StrayTimeout];
    if (strays != straysSeen) std::this_thread::sleep_for(bench::StrayDelay + 20ms);
    straysSeen = strays;
    if (started == 1 || started % every == 0) {
      readings.push_back(read(started, began));
      printRow(started == 1 ? "first cycle" : "", readings.back());
      bench::Net->Ask('f');
    }
    // Calm for the two cycles before each reading.
    if (every - started % every == 2) bench::Net->Ask('c');
    const Clock::rep target = tick.time_since_epoch().count();
    if (fake.load() < target) fake = target;
  }

  const long every;  // cycles between readings
  Clock::time_point began = Clock::now();
  std::vector<Reading> readings;  // only the sleeping thread touches it
  long late = 0;                  // cycles that had not ended 30 s after their tick

 private:
  std::atomic<Clock::rep> fake;
  std::atomic<long> sleeps{0};
  long straysSeen = 0;  // only the sleeping thread touches it
  // Waits (100 ms at most) until thread `tid` sleeps. The thread that ran a
  // cycle then takes its turn for a later tick: had it not yet, the ticker
  // would start another thread for the next one, which it never needs at the
  // real period, where the thread has 30 s for that.
  static void waitAsleep(pid_t tid) {
    const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 2000; ++i) {
      char text[512] = {};
      FILE* f = std::fopen(stat.c_str(), "r");
      if (f == nullptr) return;  // the thread has ended
      const size_t n = std::fread(text, 1, sizeof text - 1, f);
      std::fclose(f);
      // "tid (name) S ...": the state follows the name's closing parenthesis.
      const char* end = std::strrchr(text, ')');
      if (n == 0 || end == nullptr || (end[1] == ' ' && end[2] == 'S')) return;
      std::this_thread::sleep_for(50us);
    }
  }

  std::mutex mutex;  // guards ended and endedOn
  std::condition_variable cycleEnded;
  long ended = 0;
  pid_t endedOn = 0;  // the thread of the latest cycle to end
};

struct LogTally {
  long unchanged = 0, succeeded = 0, failed = 0, other = 0;
};

LogTally tallyLog(FILE* log) {
  LogTally t;
  std::fseek(log, 0, SEEK_SET);
  char line[512];
  while (std::fgets(line, sizeof line, log) != nullptr) {
    if (std::strstr(line, "，没有变化") != nullptr) {
      ++t.unchanged;
    } else if (std::strstr(line, "，刷新成功") != nullptr) {
      ++t.succeeded;
    } else if (std::strstr(line, "，刷新失败") != nullptr) {
      ++t.failed;
    } else {
      ++t.other;
    }
  }
  return t;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long sum(const std::array<long, bench::FateCount>& fates, int from) {
  long n = 0;
  for (int f = from; f < bench::FateCount; ++f) n += fates[static_cast<size_t>(f)];
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const long cycles = argc > 1 ? std::atol(argv[1]) : 30 * cyclesPerDay;
  const int only = argc > 2 ? std::atoi(argv[2]) : bench::Good;
  if (argc > 3 || cycles < 90 || cycles % 30 != 0 || only < bench::Good ||
      only >= bench::FateCount) {
    std::fprintf(stderr, "usage: %s [cycles [fault]]\n", argv[0]);
    std::fprintf(stderr, "  cycles: a multiple of 30, at least 90; default 86400\n");
    std::fprintf(stderr, "  fault: every fault is this one:");
    for (int f = bench::UnknownCa; f < bench::FateCount; ++f) {
      std::fprintf(stderr, " %d %s%s", f, bench::FateName(f),
                   f + 1 < bench::FateCount ? "," : "\n");
    }
    return 2;
  }
  // Forks: before any thread.
  bench::BenchNet net([only](int control, const std::string& dir) {
    return bench::ServeMonthNet(control, dir, only);
  });
  if (!net.Error().empty()) {
    std::fprintf(stderr, "%s: %s\n", argv[0], net.Error().c_str());
    return 1;
  }
  bench::Net = &net;
  net.Ask('c');  // the first cycle walks every record, and all of it goes well
  // As main() sets the process up.
  tolva::TuneMemory();
  if (tolva::InitHttp()) return 1;

  const long every = cycles / 30;
  MonthClock clock(every);
  std::printf("month: %ld cycles at 30 s, a reading every %ld; kB, and the server's counts%s%s\n",
              cycles, every, only != bench::Good ? "; every fault: " : "",
              only != bench::Good ? bench::FateName(only) : "");
  std::printf("%-14s %7s %8s %8s %8s %8s %4s %4s %8s %8s\n", "", "cycle", "real s", "VmRSS",
              "RssAnon", "heap", "fds", "thr", "TLS hs", "requests");
  FILE* logFile = std::tmpfile();
  if (logFile == nullptr) return 1;
  const Reading start = read(0, clock.began);
  printRow("start", start);
  LogTally tally;
  {
    tolva::HttpSettings httpSettings;
    httpSettings.Limit = 300ms;
    httpSettings.Now = [&clock] { return clock.Now(); };
    tolva::HttpClient http(bench::NetEnvironment(), httpSettings);
    tolva::Logger log(fileno(logFile));
    tolva::LastPublicIp last;
    const tolva::Config config{"10001,bench0token",
                               {{"a.example.com", "www"}, {"b.example.com", "www"}}};
    tolva::DNSPod client(http, config.LoginToken, net.Url(""));
    const std::string echoUrl = net.Url("ip");
    const tolva::CycleServices services{{{tolva::IpFamily::V4,
                                          [&http, &echoUrl] {
                                            return tolva::GetPublicNetworkIp(http, echoUrl,
                                                                             tolva::IpFamily::V4);
                                          }}},
                                        log,
                                        last};
    const std::function<void()> cycle = [&] {
      tolva::UpdateDnspodRecords(client, config, services);
      clock.Ended();
    };
    tolva::TickerSettings ticker;
    ticker.Period = 30s;
    ticker.Now = [&clock] { return clock.Now(); };
    ticker.SleepUntil = [&clock](Clock::time_point t) { clock.SleepUntil(t); };
    ticker.Ticks = cycles;  // the last reading is taken before the last tick
    clock.began = Clock::now();
    tolva::RunTicker(cycle, ticker);
    if (!log.Flush(5s)) std::fprintf(stderr, "month: the log did not drain\n");
    tally = tallyLog(logFile);
  }
  const double cpu = cpuSeconds();
  const double wall = std::chrono::duration<double>(Clock::now() - clock.began).count();
  std::fclose(logFile);
  const std::vector<Reading>& rs = clock.readings;
  if (rs.size() < 8 || rs.back().cycle != cycles || rs.back().net.Requests < 0) {
    std::fprintf(stderr, "month: the run did not reach its end, or the fake network went\n");
    return 1;
  }
  const Reading& first = rs.front();
  const Reading& day = rs[1];
  const Reading& week = rs[7];
  const Reading& month = rs.back();

  std::printf("\n%-12s %7s %8s %8s %8s %4s %4s\n", "", "cycle", "VmRSS", "RssAnon", "heap", "fds",
              "thr");
  const std::pair<const char*, const Reading*> rows[] = {{"start", &start},
                                                         {"first cycle", &first},
                                                         {"day", &day},
                                                         {"week", &week},
                                                         {"month", &month}};
  for (const auto& [name, r] : rows) {
    std::printf("%-12s %7ld %8ld %8ld %8ld %4d %4d\n", name, r->cycle, r->proc.RssKb,
                r->proc.AnonKb, r->heapKb, r->proc.Fds, r->proc.Threads);
  }
  const long growth = month.proc.RssKb - day.proc.RssKb;
  const bool met = growth < 256 && month.proc.Fds == day.proc.Fds &&
                   week.proc.Fds == day.proc.Fds && month.proc.Threads == day.proc.Threads &&
                   week.proc.Threads == day.proc.Threads;
  std::printf(
      "VmRSS day -> month %+ld kB, heap %+ld kB; descriptors %d -> %d, threads %d -> %d: %s\n",
      growth, month.heapKb - day.heapKb, day.proc.Fds, month.proc.Fds, day.proc.Threads,
      month.proc.Threads, met ? "met" : "missed");

  // What the network did, and what the log says of it. Every cycle is one
  // lookup; a walk lists each record and updates it, since the fake's record
  // never holds the address. An exchange of a fault fails, apart from the 408
  // + close, whose answer is whole; any other failure is one the client made
  // of a good answer, or of an exchange the server never saw.
  const bench::MonthCounts n = bench::ReadMonthCounts(net);
  const long ran = cycles + 1;  // the last tick's cycle comes after the last reading
  std::printf("\n%-16s %8s %8s\n", "exchanges", "lookups", "API");
  for (int f = 0; f < bench::FateCount; ++f) {
    std::printf("%-16s %8ld %8ld\n", bench::FateName(f), n.Lookups[static_cast<size_t>(f)],
                n.Api[static_cast<size_t>(f)]);
  }
  const long walks = (tally.succeeded + tally.failed) / 2;
  const long failedLookups = ran - tally.unchanged - walks;
  const long lookupFaults = sum(n.Lookups, bench::UnknownCa) - n.Lookups[bench::StrayTimeout];
  const long apiFaults = sum(n.Api, bench::UnknownCa) - n.Api[bench::StrayTimeout];
  std::printf("log: %ld unchanged, %ld succeeded, %ld failed, %ld other, in %ld cycles\n",
              tally.unchanged, tally.succeeded, tally.failed, tally.other, ran);
  std::printf("lookups: %ld failed; %ld had a fault, %ld never reached the server\n", failedLookups,
              lookupFaults, ran - sum(n.Lookups, bench::Good));
  std::printf("records: %ld walks, %ld failed; %ld API exchanges had a fault\n", walks,
              tally.failed, apiFaults);
  std::printf("failed with no fault of the server's: %ld lookups, %ld records\n",
              failedLookups - lookupFaults, tally.failed - apiFaults);
  std::printf("server: %ld TLS handshakes, %ld connections, %ld requests; %ld refused for the CA\n",
              n.Handshakes, n.Connections, n.Requests, n.Refused);
  std::printf("late cycles: %ld; real %.0f s, CPU %.0f s\n", clock.late, wall, cpu);
  return 0;
}
