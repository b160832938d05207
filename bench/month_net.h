// bench/month_net.h: the month's fake network. The echo service and the DNSPod
// API of bench_net.h, served from a child process the same way, of which about
// one exchange in five fails, in turn each of the ways a real network fails an
// exchange:
//   UnknownCa     a redirect to a second server whose CA the client does not
//                 trust, so the TLS handshake there is refused
//   ResetMidBody  half the body, then a reset
//   TimeLimit     the request read, then silence until the client gives up
//   RedirectLoop  302 to /loop, which redirects to itself
//   BrokenGzip    the answer gzipped, its second half and trailer lost
//   StrayTimeout  the answer whole and kept alive, then, `StrayDelay` later,
//                 "408 Request Timeout" and the close, as a server does that
//                 ends an idle connection: the exchange itself succeeds, and
//                 the bytes wait for whoever uses the connection next
// Which exchange meets which fate is drawn from its ordinal, so two runs of the
// same client see the same faults. Every exchange draws (the follow-ups of a
// redirect loop do not); an exchange that never reaches the server draws
// nothing. The lookup answers a new address every `MonthAddressEvery` lookups.
//
//   GET ip            the address
//   POST Record.List  the listing of bench_net.h: "www" never holds the address
//   POST Record.Ddns  code "1"
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "bench/bench_net.h"

namespace bench {

enum Fate { Good, UnknownCa, ResetMidBody, TimeLimit, RedirectLoop, BrokenGzip, StrayTimeout };
constexpr int FateCount = StrayTimeout + 1;
const char* FateName(int fate);

constexpr long MonthAddressEvery = 360;  // lookups: three hours at the real period
constexpr std::chrono::milliseconds StrayDelay{2};

// The child's side, for a BenchNet::ChildMain. Besides 's' it takes 'c'
// (calm: every exchange from now on answers well) and 'f' (faults again).
// With `only` other than Good, every fault is that one.
int ServeMonthNet(int control, const std::string& dir, int only);

struct MonthCounts {
  long Handshakes = -1;   // TLS handshakes completed by the good server
  long Connections = -1;  // TCP connections it accepted
  long Requests = -1;     // requests it answered, the redirect loops' included
  long Refused = -1;      // TCP connections the server of the unknown CA accepted
  std::array<long, FateCount> Lookups{}, Api{};  // exchanges by fate
};
// The child's counts now; -1 in the first four when it does not answer.
MonthCounts ReadMonthCounts(BenchNet& net);

}  // namespace bench
