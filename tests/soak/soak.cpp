// tolva_soak: thousands of overlapping update cycles in-process against a
// loopback fake of the echo service and the DNSPod API that injects faults at
// random. Afterwards it checks that every cycle logged what its case calls
// for, and that threads, descriptors, the heap in use and resident memory are
// back at their steady values. Prints its figures; exits 1 on any violation.
// It holds on a loaded machine too: a good answer that reaches the client
// after its time limit is counted as the client saw it (see FaultyNet).
//
//   tolva_soak [--emulated] [cycles [period_ms [limit_ms]]]
//
// Defaults: 3000 cycles, 5 ms, and the client's time limit 400 ms. A limit of
// a few milliseconds makes many good answers come too late for the client,
// which exercises the counting of them.
//
// --emulated: running under a user-mode emulator. Everything is several times
// slower there and threads stall while it translates code: the client's time
// limit is 3 s rather than 400 ms, with 10 rounds rather than 50, since each
// round ends with the cycles that wait out the limit. The resident size is
// left out, since it counts the emulator's own memory, which grows with every
// thread started (by hundreds of megabytes over a soak).
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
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

// The client's sockets that are open now: the local ports of this process's
// TCP sockets connected to `port` on the loopback interface.
std::set<int> clientPortsTo(int port) {
  std::set<int> ports;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return ports;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
        local.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      ports.insert(ntohs(local.sin_port));
    }
  }
  closedir(d);
  return ports;
}

// The fake network. Every request draws a fate: answered well, or one of the
// faults. What it answered well is counted, so that the log can be checked.
//
// A good answer is good for the client only if the client read it whole
// within its time limit; on a loaded machine it may come too late, and then
// the client fails the exchange although the fake counts a success. So the
// fake also tracks what the client did with each good answer, by what it did
// next on that connection: a client that read an answer whole keeps the
// connection and sends its next request there ("kept"); one that gave up at
// its time limit closes the connection ("dropped"). The soak's client closes
// no connection for any other reason: its idle limit is longer than any soak.
class FaultyNet {
 public:
  enum Kind { Lookup, Unchanged, Update, Kinds, None = Kinds };
  struct Tally {
    long sent = 0, kept = 0, dropped = 0;
  };

  // The fake keeps no requests: the soak's memory figures are the client's.
  FaultyNet()
      : server({.Record = false,
                .OnConnectionEnd = [this](int c, bool waiting) { ended(c, waiting); }},
               [this](const Request& r) { return answer(r); }) {}

  std::string Url(const std::string& path) const { return server.Url(path); }
  void SetAddress(std::string a) {
    std::lock_guard<std::mutex> lock(mutex);
    address = std::move(a);
    ++rounds;
  }

  // Once every cycle has ended, with the client still there: a good answer
  // still waiting for the client's next move was kept if the client still
  // holds that connection, and dropped if it has closed it already (the fake
  // just has not seen it yet). So is every connection the client left without
  // the fake having seen it. Nothing is counted after this.
  void Settle() {
    const std::set<int> held = clientPortsTo(server.Port());
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [connection, c] : open) {
      if (held.contains(c.clientPort)) {
        if (c.pending != None) ++tally[c.pending].kept;
      } else {
        if (c.pending != None) ++tally[c.pending].dropped;
        ++clientGaveUp;
      }
    }
    open.clear();
    settled = true;
  }
  Tally Of(Kind k) const {
    std::lock_guard<std::mutex> lock(mutex);
    return tally[k];
  }
  long ClientGaveUp() const {
    std::lock_guard<std::mutex> lock(mutex);
    return clientGaveUp;
  }

  std::atomic<long> lists{0}, faults{0};

 private:
  struct Connection {
    int clientPort = 0;
    Kind pending = None;  // the good answer last sent on it, if nothing followed yet
  };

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

  // A request on a connection: the answer sent on it before was read whole.
  // Then `kind` is what this one is answered with.
  void arrived(const Request& r, Kind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    if (settled) return;
    Connection& c = open[r.Connection];
    c.clientPort = r.ClientPort;
    if (c.pending != None) ++tally[c.pending].kept;
    c.pending = kind;
    if (kind != None) ++tally[kind].sent;
  }

  // A connection is over. With a good answer pending, the client closed it
  // before reading that answer whole (a write to it failed, or the next read
  // found its end). `waiting`: the client closed it between requests.
  void ended(int connection, bool waiting) {
    std::lock_guard<std::mutex> lock(mutex);
    if (settled) return;
    if (waiting) ++clientGaveUp;
    const auto c = open.find(connection);
    if (c == open.end()) return;  // it carried no request
    if (c->second.pending != None) ++tally[c->second.pending].dropped;
    open.erase(c);
  }

  Response answer(const Request& r) {
    std::unique_lock<std::mutex> lock(mutex);
    const int roll = static_cast<int>(random() % 100);
    const std::string current = address;
    const long round = rounds;
    lock.unlock();
    if (r.Target == "/Record.List") ++lists;
    if (r.Target == "/loop") {
      arrived(r, None);
      return fault(3);
    }
    if (roll < 12) {  // about one request in eight
      arrived(r, None);
      return fault(roll % 7);
    }
    Response out;
    Kind kind = None;
    if (r.Target == "/ip") {
      kind = Lookup;
      out.Body = " " + current + "\r\n";
    } else if (r.Target == "/Record.List") {
      // In every other round a domain's record holds the address already, and
      // no update follows. Not by chance per listing: overlapping walks of one
      // domain share the client's stored listing, so a walk may pick its
      // record from another walk's listing, which must say the same.
      const bool holds = (round + (r.Body.find("domain=b.test") != std::string::npos)) % 2 == 0;
      if (holds) kind = Unchanged;
      out.Body = R"({"status":{"code":"1","message":"ok"},"records":[{"id":"9","name":"www",)"
                 R"("type":"A","line":"默认","value":")" +
                 (holds ? current : std::string("10.9.9.9")) + R"("}]})";
    } else if (r.Target == "/Record.Ddns") {
      if (roll % 10 == 0) {
        out.Body = R"({"status":{"code":"-1"}})";
      } else {
        kind = Update;
        out.Body = R"({"status":{"code":"1"}})";
      }
    }
    arrived(r, kind);
    return out;
  }

  mutable std::mutex mutex;  // guards address, rounds, the random generator, open, tally, settled
  std::string address = "192.0.2.1";
  long rounds = 0;                 // SetAddress calls so far
  std::map<int, Connection> open;  // by ordinal: connections the client may still use
  Tally tally[Kinds];
  long clientGaveUp = 0;  // connections the client left between requests
  bool settled = false;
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
  const auto limit = argc > 3   ? std::chrono::milliseconds(std::atol(argv[3]))
                     : emulated ? 3000ms
                                : 400ms;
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
  int handlesWarm = 0, handlesEnd = 0;
  const auto began = std::chrono::steady_clock::now();
  {
    // No handle is closed for idleness while the soak runs, so that the only
    // connections the client closes are those it gave up on.
    tolva::HttpClient http(testsupport::NoEnvironment(),
                           {.Limit = limit, .UserAgent = "", .IdleLimit = 24h});
    tolva::Logger log(fileno(logFile));
    tolva::LastPublicIp last;
    tolva::ScheduleSettings settings;
    settings.Period = std::chrono::milliseconds(periodMs);
    settings.EchoUrls[tolva::IpFamily::V4] = net.Url("/ip");
    settings.ApiBase = net.Url("/");
    // In rounds, so the address changes now and then and so that the state
    // after a warm-up can be compared with the state at the end.
    for (long round = 0; round < rounds; ++round) {
      net.SetAddress("198.51.100." + std::to_string(round % 3 + 1));
      settings.Ticks = cycles / rounds - 1;
      tolva::RunSchedule(config, http, log, last, settings);
      if (round == 0) warm = snapshot(), handlesWarm = http.HandlesMade();
    }
    end = snapshot();
    handlesEnd = http.HandlesMade();
    net.Settle();
  }
  // The fake's own connection threads end as they notice the client's
  // connections close, which on a loaded machine may take a while: this waits
  // only for that, and ends as soon as they have.
  Snapshot after = snapshot();
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while ((after.threads != start.threads || after.fds != start.fds) &&
         std::chrono::steady_clock::now() < giveUp) {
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
  // Every walk logs one line for each record, whether or not its exchanges
  // reached the fake.
  const long recordLines = lines[1] + lines[2];
  const long walking = recordLines / static_cast<long>(records);
  const FaultyNet::Tally lookups = net.Of(FaultyNet::Lookup),
                         unchanged = net.Of(FaultyNet::Unchanged),
                         updates = net.Of(FaultyNet::Update);
  std::printf("soak: %ld cycles in %.1f s (period %ld ms), %ld faults injected\n", ran, seconds,
              periodMs, net.faults.load());
  std::printf("soak: lines: %ld unchanged, %ld succeeded, %ld failed; %ld walks\n", lines[0],
              lines[1], lines[2], walking);
  std::printf(
      "soak: good answers kept/dropped by the client: lookups %ld/%ld, records holding the "
      "address %ld/%ld, updates %ld/%ld; connections it gave up between requests %ld\n",
      lookups.kept, lookups.dropped, unchanged.kept, unchanged.dropped, updates.kept,
      updates.dropped, net.ClientGaveUp());
  std::printf("soak: handles %d (warm) -> %d (end)\n", handlesWarm, handlesEnd);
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
  ok &= check(lookups.sent == lookups.kept + lookups.dropped &&
                  unchanged.sent == unchanged.kept + unchanged.dropped &&
                  updates.sent == updates.kept + updates.dropped,
              "the fate of every good answer is known");
  // One record line per listing. An exchange can also reach the client's
  // time limit before its request has reached the fake; the client then
  // closes that connection between requests, and a listing lost so has its
  // line too.
  ok &=
      check(recordLines >= net.lists.load() && recordLines <= net.lists.load() + net.ClientGaveUp(),
            "one record line per listing, and per listing the client gave up on before sending");
  // A success for each good listing that already held the address and each
  // good update that the client read whole. One that it dropped came too
  // late for it: the client failed that exchange at its time limit, unless
  // it had read the answer and gave up on the next exchange on that
  // connection before sending it. So the dropped ones may go either way, and
  // nothing else may.
  const long kept = unchanged.kept + updates.kept;
  const long dropped = unchanged.dropped + updates.dropped;
  ok &= check(lines[1] >= kept && lines[1] <= kept + dropped,
              "a success line for each record that ended up holding the address, as the client "
              "saw it");
  ok &= check(recordLines % static_cast<long>(records) == 0, "walks cover every record");
  // A no-change line for each good lookup that did not walk, counted alike.
  ok &= check(lines[0] >= lookups.kept - walking && lines[0] <= lookups.sent - walking,
              "a no-change line for each good lookup that did not walk");
  // Between rounds no cycle runs: what is left are the pooled connections
  // and the fake's threads serving them, at most one per pooled handle. The
  // pool grows with the most cycles that overlapped, which a loaded machine
  // raises: each handle made after the warm-up may add the fake's thread for
  // its connection, and four descriptors (the connection's two ends, curl's
  // wake-up pair) and its buffers.
  const int grown = handlesEnd - handlesWarm;
  ok &= check(end.threads <= warm.threads + grown + 8 && after.threads == start.threads,
              "threads steady, and back where they started with the client gone");
  ok &= check(end.fds <= warm.fds + 4 * grown + 16 && after.fds == start.fds,
              "descriptors steady, and all closed with the client");
  // Under the sanitizers freed memory is held back (quarantine, shadow), so
  // neither figure says anything there.
  if (!sanitizedBuild) {
    const long allowKb = 2 * 1024 + 256L * grown;
    ok &= check(end.heapKb < warm.heapKb + allowKb,
                "heap in use steady (within 2 MB and 256 kB per handle added)");
    if (!emulated) {
      ok &= check(end.rssKb < warm.rssKb + allowKb,
                  "resident memory steady (within 2 MB and 256 kB per handle added)");
    }
  }
  std::printf("soak: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
