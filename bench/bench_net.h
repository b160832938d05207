// bench/bench_net.h: the benchmarks' fake network, a loopback HTTPS fake of the
// echo service and the DNSPod API served from a child process, so that its
// threads, memory and CPU never mix with the figures of the client measured.
//
// Paths (all under https://localhost:PORT/):
//   GET  ip            the same address every time
//   GET  ip/slow       the same, answered after 200 ms
//   GET  ip/every/K    a new address every K lookups (K = 1: every cycle is a change)
//   POST Record.List   the answer's shape of the real service: for any domain, an
//                      MX record "@", an A record "www" that never holds the address,
//                      and an AAAA record "www"; gzipped when the client asks
//   POST Record.Ddns   code "1"
// Make the one BenchNet of a benchmark program in main(), before any thread
// exists: it forks. Its calls serve the thread that made it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace bench {

// The fake DNSPod API's answers, in the real service's shape (see above).
extern const std::string ListAnswer, UpdateAnswer;

class BenchNet {
 public:
  // What runs in the child instead of the fakes above: it makes its servers,
  // with their files in `dir`, and then calls Serve(control, ...).
  using ChildMain = std::function<int(int control, const std::string& dir)>;

  BenchNet();  // forks the server; see Error()
  explicit BenchNet(const ChildMain& child);
  ~BenchNet();  // ends the child and removes its files
  BenchNet(const BenchNet&) = delete;
  BenchNet& operator=(const BenchNet&) = delete;

  // Why the fake network is not running; empty when it is.
  const std::string& Error() const { return error; }
  // "https://localhost:PORT/" + path.
  std::string Url(const std::string& path) const;
  // The CA certificate that signs the server's, as a PEM file.
  const std::string& CaFile() const { return caFile; }

  struct Counts {
    long Handshakes = -1;   // TLS handshakes completed so far
    long Connections = -1;  // TCP connections accepted so far
    long Requests = -1;     // requests answered so far
  };
  // The server's counts now; -1 each when the child does not answer in time.
  Counts Read();
  // Sends `command` to the child; its reply, one line without its end, or
  // empty when none comes in time.
  std::string Ask(char command);

  // In the child: tells the parent where the server is (or `error`, when not
  // empty), then answers each command with reply(command), one line, until the
  // parent goes. Returns the child's exit status.
  static int Serve(int control, const std::string& error, int port, const std::string& caFile,
                   const std::function<std::string(char)>& reply);

 private:
  std::string error;
  std::string dir, caFile;
  int port = 0;
  int control = -1;  // socket to the child: "s" asks for the counts
  pid_t child = -1;
};

}  // namespace bench
