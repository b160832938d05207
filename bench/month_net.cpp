// bench/month_net.cpp: the month's fake network in the child process.
#include "bench/month_net.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

namespace bench {
namespace {

using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;

// A well-mixed 64-bit value of an ordinal (splitmix64's finaliser).
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

class MonthFakes {
 public:
  MonthFakes(int refusingPort, int only) : refusingPort(refusingPort), only(only) {}

  // Every request is counted, the /loop follow-ups too, but those return before the draw, so a
  // redirect loop draws its fate only once.
  Response Answer(const Request& r) {
    ++requests;
    if (r.Target == "/loop") return redirect("/loop");
    const bool lookup = r.Method == "GET" && r.Target == "/ip";
    std::string body;
    if (lookup) {
      // Lookup ordinal n answers 198.51.100.(n / 360 % 250 + 1): lookups 0 to 359 get .1, and
      // lookup 720 gets .3. After 250 × 360 lookups the addresses start over.
      const long n = lookups++;
      body = "198.51.100." + std::to_string((n / MonthAddressEvery) % 250 + 1) + "\n";
    } else if (r.Method == "POST" && r.Target == "/Record.List") {
      body = ListAnswer;
    } else if (r.Method == "POST" && r.Target == "/Record.Ddns") {
      body = UpdateAnswer;
    } else {
      Response out;
      out.Status = 404, out.Reason = "Not Found", out.Body = "no such thing\n";
      return out;
    }
    // The draw depends only on the exchange ordinal, so the same order of exchanges meets the same
    // fates.
    const uint64_t draw = mix(static_cast<uint64_t>(exchanges++));
    // A draw divisible by 5 is a fault, unless calm is set. The fault is `only` when given;
    // otherwise it is 1 + draw / 5 % 6, which covers 1 to 6. For example, draw 10 gives 10 / 5 =
    // 2, 2 % 6 = 2, so fate 3, TimeLimit.
    const int fate = (calm.load() || draw % 5 != 0) ? Good
                     : only != Good                 ? only
                                                    : 1 + static_cast<int>(draw / 5 % 6);
    // The tally is made before the answer is shaped, so a fault counts even when the client never
    // sees any of its answer.
    ++(lookup ? byFateLookups : byFateApi)[fate];
    Response out;
    out.Body = body;
    switch (fate) {
      case UnknownCa:
        // The target path is kept, so the client asks the refusing server the same thing.
        return redirect("https://localhost:" + std::to_string(refusingPort) + r.Target);
      case ResetMidBody:
        // Half is rounded down: a 14-byte body resets after 7 bytes.
        out.ResetAfterBodyBytes = body.size() / 2;
        break;
      case TimeLimit:
        out.NoResponse = true;
        break;
      case RedirectLoop:
        return redirect("/loop");
      case BrokenGzip:
        out.TruncateGzip = true;
        break;
      case StrayTimeout:
        out.Stray =
            "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        out.StrayDelay = StrayDelay;
        break;
      default:
        // Only API answers are gzipped, and only when the request's Accept-Encoding names gzip.
        // Lookups always go out plain.
        out.Gzip = !lookup && r.Header("Accept-Encoding").find("gzip") != std::string::npos;
    }
    return out;
  }

  // The field order is what ReadMonthCounts reads back: handshakes, connections, requests, refused
  // connections, then the lookup fates, then the API fates.
  std::string Counts(const LoopbackServer& good, const LoopbackServer& refusing) const {
    std::ostringstream line;
    line << good.TlsHandshakes() << ' ' << good.Connections() << ' ' << requests.load() << ' '
         << refusing.Connections();
    for (const auto* fates : {&byFateLookups, &byFateApi}) {
      for (const std::atomic<long>& n : *fates) line << ' ' << n.load();
    }
    return line.str();
  }

  // It is written by the control commands while Answer runs on the server's side, hence atomic.
  std::atomic<bool> calm{false};

 private:
  static Response redirect(const std::string& to) {
    Response out;
    out.Status = 302, out.Reason = "Found", out.Headers = {{"Location", to}};
    return out;
  }

  const int refusingPort;
  const int only;  // Good: every fault in turn
  std::atomic<long> requests{0}, lookups{0}, exchanges{0};
  std::array<std::atomic<long>, FateCount> byFateLookups{}, byFateApi{};
};

}  // namespace

const char* FateName(int fate) {
  static const char* const names[FateCount] = {"good",       "unknown CA",    "reset mid-body",
                                               "time limit", "redirect loop", "broken gzip",
                                               "408 + close"};
  return fate >= 0 && fate < FateCount ? names[fate] : "?";
}

int ServeMonthNet(int control, const std::string& dir, int only) {
  testsupport::TestCa ca, stranger;
  const std::string caFile = ca.WriteCertFile(dir);
  // The fakes keep no requests, so that a month of them costs the child nothing.
  LoopbackServer refusing({.Tls = true, .Ca = &stranger, .Record = false},
                          [](const Request&) { return Response{}; });
  MonthFakes fakes(refusing.Port(), only);
  LoopbackServer server({.Tls = true, .Ca = &ca, .Record = false},
                        [&fakes](const Request& r) { return fakes.Answer(r); });
  // The good server's start error is reported ahead of the refusing server's.
  const tolva::Error& failed = server.StartError() ? server.StartError() : refusing.StartError();
  // An empty message tells BenchNet::Serve the network is ready.
  const std::string error = failed ? failed.Message() : caFile.empty() ? "no CA file" : "";
  return BenchNet::Serve(control, error, server.Port(), caFile, [&](char command) {
    if (command == 'c' || command == 'f') {
      fakes.calm = command == 'c';
      return std::string("ok");
    }
    // Any command other than 'c', 'f' and 's' is answered "?".
    return command == 's' ? fakes.Counts(server, refusing) : std::string("?");
  });
}

MonthCounts ReadMonthCounts(BenchNet& net) {
  MonthCounts c;
  std::istringstream line(net.Ask('s'));
  line >> c.Handshakes >> c.Connections >> c.Requests >> c.Refused;
  for (auto* fates : {&c.Lookups, &c.Api}) {
    for (long& n : *fates) line >> n;
  }
  // A short or unreadable line marks only the first four fields as -1. The fate arrays are left
  // holding whatever was extracted.
  if (!line) c.Handshakes = c.Connections = c.Requests = c.Refused = -1;
  return c;
}

}  // namespace bench
