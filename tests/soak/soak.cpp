// tolva_soak: thousands of overlapping update cycles in-process against a
// loopback fake of the echo service and the DNSPod API that injects faults at
// random. Afterwards it checks that every cycle logged what its case calls
// for, and that threads, descriptors, the heap in use and resident memory are
// back at their steady values. Prints its figures; exits 1 on any violation.
//
//   tolva_soak [--emulated] [cycles [period_ms]]     defaults: 3000 cycles, 5 ms
//
// --emulated: running under a user-mode emulator. Everything is several times
// slower there and threads stall while it translates code, which would let
// good answers miss the client's usual time limit: that is 3 s rather than
// 400 ms, with 10 rounds rather than 50, since each round ends with the
// cycles that wait out the limit. The resident size is left out, since it
// counts the emulator's own memory, which grows with every thread started (by
// hundreds of megabytes over a soak).
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/environment.h"
#include "tests/support/loopback_server.h"
#include "tests/support/process_counts.h"
#include "tolva/http.h"
#include "tolva/schedule.h"

namespace {

using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;
using namespace std::chrono_literals;

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// What the allocator has handed out and not yet taken back.
long heapInUseKb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

struct Snapshot {
  int threads, fds;
  long rssKb, heapKb;
};
Snapshot snapshot() {
  return {testsupport::CountThreads(), testsupport::CountDescriptors(), residentKb(),
          heapInUseKb()};
}

// The fake network. Every request draws a fate: answered well, or one of the
// faults. What it answered well is counted, so that the log can be checked.
class FaultyNet {
 public:
  // The fake keeps no requests: the soak's memory figures are the client's.
  FaultyNet() : server({.Record = false}, [this](const Request& r) { return answer(r); }) {}

  std::string Url(const std::string& path) const { return server.Url(path); }
  void SetAddress(std::string a) {
    std::lock_guard<std::mutex> lock(mutex);
    address = std::move(a);
  }

  std::atomic<long> goodLookups{0}, lists{0}, unchangedRecords{0}, goodUpdates{0}, faults{0};

 private:
  Response fault(int kind) {
    ++faults;
    Response r;
    switch (kind) {
      case 0:
        r.Body = std::string(3000, 'x'), r.ResetAfterBodyBytes = 50;
        break;
      case 1:
        r.Body = std::string(3000, '1'), r.TruncateGzip = true;
        break;
      case 2:
        r.Status = 500, r.Body = "<html>oops</html>";
        break;
      case 3:
        r.Status = 302, r.Headers = {{"Location", "/loop"}};
        break;
      case 4:
        r.NoResponse = true;
        break;  // ends at the client's time limit
      case 5:
        r.Body = std::string(200, 'd'), r.DripEvery = 10ms;
        break;
      default:
        r.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\nshort", r.Close = true;
    }
    return r;
  }

  Response answer(const Request& r) {
    std::unique_lock<std::mutex> lock(mutex);
    const int roll = static_cast<int>(random() % 100);
    const std::string current = address;
    lock.unlock();
    if (r.Target == "/loop") return fault(3);
    if (r.Target == "/Record.List") ++lists;
    if (roll < 12) return fault(roll % 7);  // about one request in eight
    Response out;
    if (r.Target == "/ip") {
      ++goodLookups;
      out.Body = " " + current + "\r\n";
    } else if (r.Target == "/Record.List") {
      // Half the time the record holds the address already: no update follows.
      const bool holds = roll % 2 == 0;
      if (holds) ++unchangedRecords;
      out.Body = R"({"status":{"code":"1","message":"ok"},"records":[{"id":"9","name":"www",)"
                 R"("type":"A","line":"默认","value":")" +
                 (holds ? current : std::string("10.9.9.9")) + R"("}]})";
    } else if (r.Target == "/Record.Ddns") {
      if (roll % 10 == 0) {
        out.Body = R"({"status":{"code":"-1"}})";
      } else {
        ++goodUpdates;
        out.Body = R"({"status":{"code":"1"}})";
      }
    }
    return out;
  }

  std::mutex mutex;  // guards address and the random generator
  std::string address = "192.0.2.1";
  LoopbackServer server;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif
#else
constexpr bool sanitizedBuild = false;
#endif

bool check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "soak: FAILED: %s\n", what);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool emulated = argc > 1 && std::string(argv[1]) == "--emulated";
  if (emulated) --argc, ++argv;
  const long cycles = argc > 1 ? std::atol(argv[1]) : 3000;
  const long periodMs = argc > 2 ? std::atol(argv[2]) : 5;
  const auto limit = emulated ? 3000ms : 400ms;
  const long rounds = emulated ? 10 : 50;
  if (tolva::InitHttp()) return 1;
  srandom(20261216);

  FaultyNet net;
  const tolva::Config config{"77,soak-secret", {{"a.test", "www"}, {"b.test", "www"}}};
  const size_t records = config.DomainList.size();
  FILE* logFile = std::tmpfile();
  const Snapshot start = snapshot();
  Snapshot warm{}, end{};
  long lines[3] = {0, 0, 0};  // unchanged, succeeded, failed
  long malformed = 0;
  const auto began = std::chrono::steady_clock::now();
  {
    tolva::HttpClient http(testsupport::NoEnvironment(), {.Limit = limit, .UserAgent = ""});
    tolva::Logger log(fileno(logFile));
    tolva::LastPublicIp last;
    tolva::ScheduleSettings settings;
    settings.Period = std::chrono::milliseconds(periodMs);
    settings.EchoUrl = net.Url("/ip");
    settings.ApiBase = net.Url("/");
    // In rounds, so the address changes now and then and so that the state
    // after a warm-up can be compared with the state at the end.
    for (long round = 0; round < rounds; ++round) {
      net.SetAddress("198.51.100." + std::to_string(round % 3 + 1));
      settings.Ticks = cycles / rounds - 1;
      tolva::RunSchedule(config, http, log, last, settings);
      if (round == 0) warm = snapshot();
    }
    end = snapshot();
  }
  // The fake's own connection threads end as they notice the client's
  // connections close; give them a moment.
  Snapshot after = snapshot();
  for (int i = 0; i < 300 && (after.threads != start.threads || after.fds != start.fds); ++i) {
    std::this_thread::sleep_for(10ms);
    after = snapshot();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Tally the log.
  std::fseek(logFile, 0, SEEK_SET);
  const std::regex shape(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 公网IP：198\.51\.100\.\d，(没有变化|域名记录：www\.[ab]\.test，刷新(成功|失败))$)");
  char buf[512];
  while (std::fgets(buf, sizeof buf, logFile) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      ++malformed;
      std::fprintf(stderr, "soak: malformed line: %s\n", line.c_str());
    } else if (m[1] == "没有变化") {
      ++lines[0];
    } else {
      ++lines[m[2] == "成功" ? 1 : 2];
    }
    if (line.find("soak-secret") != std::string::npos) ++malformed;
  }
  std::fclose(logFile);

  const long ran = (cycles / rounds) * rounds;
  const long walking = net.lists.load() / static_cast<long>(records);
  std::printf("soak: %ld cycles in %.1f s (period %ld ms), %ld faults injected\n", ran, seconds,
              periodMs, net.faults.load());
  std::printf("soak: lines: %ld unchanged, %ld succeeded, %ld failed; %ld walks, %ld lookups ok\n",
              lines[0], lines[1], lines[2], walking, net.goodLookups.load());
  std::printf("soak: threads %d -> %d (warm) -> %d (end) -> %d (client gone)\n", start.threads,
              warm.threads, end.threads, after.threads);
  std::printf("soak: fds     %d -> %d (warm) -> %d (end) -> %d (client gone)\n", start.fds,
              warm.fds, end.fds, after.fds);
  std::printf("soak: VmRSS   %ld -> %ld (warm) -> %ld (end) -> %ld kB (client gone)\n", start.rssKb,
              warm.rssKb, end.rssKb, after.rssKb);
  std::printf("soak: heap    %ld -> %ld (warm) -> %ld (end) -> %ld kB (client gone)\n",
              start.heapKb, warm.heapKb, end.heapKb, after.heapKb);

  bool ok = true;
  ok &= check(malformed == 0, "every line is whole, well-formed and free of the token");
  // One record line per listing; a success for each good listing that already
  // held the address and each good update; one walk lists every record once.
  ok &= check(lines[1] + lines[2] == net.lists.load(), "one record line per listing");
  // Under an emulator on a loaded machine an exchange can reach its time limit
  // after the fake has sent a good answer, which the client then counts as a
  // failure: there the fake's count bounds the success lines from above.
  const long held = net.unchangedRecords.load() + net.goodUpdates.load();
  ok &= check(emulated ? lines[1] <= held && lines[1] > 0 : lines[1] == held,
              "a success line exactly for each record that ended up holding the address");
  ok &= check(net.lists.load() % static_cast<long>(records) == 0, "walks cover every record");
  ok &= check(lines[0] == net.goodLookups.load() - walking,
              "a no-change line for each good lookup that did not walk");
  // Between rounds no cycle runs: what is left are the pooled connections
  // and the fake's threads serving them, at most one per pooled handle.
  ok &= check(end.threads <= warm.threads + 8 && after.threads == start.threads,
              "threads steady, and back where they started with the client gone");
  ok &= check(end.fds <= warm.fds + 16 && after.fds == start.fds,
              "descriptors steady, and all closed with the client");
  // Under the sanitizers freed memory is held back (quarantine, shadow), so
  // neither figure says anything there.
  if (!sanitizedBuild) {
    ok &= check(end.heapKb < warm.heapKb + 2 * 1024, "heap in use steady (within 2 MB)");
    if (!emulated) {
      ok &= check(end.rssKb < warm.rssKb + 2 * 1024, "resident memory steady (within 2 MB)");
    }
  }
  std::printf("soak: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
