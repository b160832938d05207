// tests/support/loopback_server.h: a scripted HTTP/1.1 server on the loopback
// interface, plain or TLS, for tests of HTTP clients.
// The server listens on 127.0.0.1 (or ::1) at a port of the system's choice,
// answers each request by what the test's handler returns (a normal response or
// a fault) and records every request. Each connection is served on a thread of
// its own, so several clients are served at once; connections are kept alive
// until the client or the response closes them. All public calls are
// thread-safe. The handler runs on the connection threads, possibly several at
// once, and must be thread-safe too and return promptly; it must not outlive
// what it captures, so declare the server after that state. Destroying the
// server wakes every waiting fault, closes every connection and joins every
// thread, within well under a second.
// The server ignores SIGPIPE for the whole process (a write to a client that has
// gone must fail, not kill the test binary), which suits test programs.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_ca.h"
#include "tolva/error.h"

namespace testsupport {

class SocketStream;

struct Request {
  std::string Method{}, Target{}, Version{};                   // as on the request line
  std::vector<std::pair<std::string, std::string>> Headers{};  // in order, values trimmed
  std::string Body{};  // after any chunked transfer coding is undone
  int Connection = 0;  // ordinal of the TCP connection it came on, from 1
  int ClientPort = 0;  // the client's end of that connection
  // The value of the first header named `name`, compared without letter case;
  // empty when there is none.
  std::string Header(std::string_view name) const;
};

// What the server does for one request: a normal response, or a fault. An
// answer to HEAD announces its body but sends none; a request that carries
// "Connection: close" is answered as if Close were set.
struct Response {
  int Status = 200;
  std::string Reason = "OK";
  // Sent as given. Content-Length is added unless the response is chunked or
  // these headers hold one already (to announce more than is sent, say).
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};
  bool Gzip = false;     // gzip-compress Body and add Content-Encoding: gzip
  bool Chunked = false;  // send the body with Transfer-Encoding: chunked
  bool Close = false;    // add Connection: close and close after sending
  // Faults. Every wait ends early when the server stops.
  std::chrono::milliseconds HeadDelay{0};  // wait this long before sending anything
  // The head at once, then each body byte (in a chunk of its own when Chunked)
  // after a wait of this long.
  std::chrono::milliseconds DripEvery{0};
  // Send this many body bytes (as on the wire after gzip, not counting chunk
  // framing), then reset the connection; Content-Length still announces all.
  size_t ResetAfterBodyBytes = SIZE_MAX;
  // Gzip, then keep the gzip header and half the compressed data, losing the
  // trailer; Content-Length announces what is sent. (libcurl 7.88 reports no
  // error for such a stream: it hands out what it could decode.)
  bool TruncateGzip = false;
  // Read the request, then say nothing until the client leaves or the server stops.
  bool NoResponse = false;
  // When set: once the response is out, the bytes this returns go out too,
  // unasked, as from a server that writes on a connection it keeps idle (an
  // answer to no request, or a 408 before it closes). It runs on the
  // connection's thread and may wait there, with a deadline, for the test to
  // let it go; WaitForUnasked() tells the test when the bytes are out.
  std::function<std::string()> Unasked{};
  bool CloseAfterUnasked = false;  // then end the connection in order
  // When set: these bytes verbatim instead of a formed response (after
  // HeadDelay, then closing when Close is set); the other fields are unused.
  std::string Raw{};
  // When set: the response goes out as usual, then after StrayDelay these
  // bytes (an answer nobody asked for, say) on the idle connection, which is
  // then closed, as servers end an idle connection with "408 Request Timeout".
  std::string Stray{};
  std::chrono::milliseconds StrayDelay{0};
};

using Handler = std::function<Response(const Request&)>;

class LoopbackServer {
 public:
  struct Options {
    bool Tls = false;
    const TestCa* Ca = nullptr;  // issues the server certificate (sent without the CA's)
    // The certificate's names: DNS entries, or IP entries for texts that parse
    // as an address. The first is the host of Url().
    std::vector<std::string> Names = {"localhost"};
    bool Ipv6 = false;  // listen on ::1 instead of 127.0.0.1
    // Accept TCP, then never speak (no TLS handshake, no HTTP) until the client
    // leaves or the server stops.
    bool StallHandshake = false;
    bool Record = true;  // keep every request for Requests(); off for long runs
    // Called with a connection's ordinal when it has ended, but not when the
    // server stops; on that connection's thread, after the last handler call
    // for it. `waiting`: it ended while the server waited for the next
    // request (the client closed or reset it, or sent something that is no
    // request), not while or after the server answered. Must be thread-safe.
    std::function<void(int connection, bool waiting)> OnConnectionEnd = nullptr;
  };

  // Listens and starts serving; see StartError() for whether that worked.
  LoopbackServer(Options options, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Set when the server could not start (no IPv6 loopback, a TLS server without
  // a CA, ...); it then serves nothing and Port() is 0.
  const tolva::Error& StartError() const { return startError; }
  int Port() const { return port; }
  // "http://127.0.0.1:PORT/path", "http://[::1]:PORT/path", or for TLS
  // "https://NAME:PORT/path" with the first of Options.Names, so that the
  // certificate matches. A `path` without a leading "/" gets one.
  std::string Url(std::string_view path = "/") const;
  // Every complete request so far, in arrival order; a request is recorded
  // before the handler sees it.
  std::vector<Request> Requests() const;
  int Connections() const { return connections.load(); }   // TCP connections accepted
  int TlsHandshakes() const { return handshakes.load(); }  // TLS handshakes completed
  // True once `count` responses have had their Unasked bytes sent; false when
  // `timeout` passes first.
  bool WaitForUnasked(int count, std::chrono::milliseconds timeout) const;

 private:
  tolva::Error listen();
  void acceptLoop();
  void serve(int fd, int ordinal);
  bool stopping() const;  // the destructor has begun
  // Sends `response` to `request` on `stream`; false when the connection is over.
  bool respond(SocketStream& stream, const Request& request, const Response& response);

  const Options options;
  const Handler handler;
  tolva::Error startError;
  int port = 0;
  int listenFd = -1;
  int stopFd = -1;  // an eventfd, signalled once to stop every thread
  struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
  };
  std::unique_ptr<SSL_CTX, SslCtxFree> tls;
  std::atomic<int> connections{0};
  std::atomic<int> handshakes{0};
  std::thread acceptor;

  mutable std::mutex mutex;                     // guards `requests`, `workers` and `unaskedSent`
  mutable std::condition_variable unaskedMore;  // signalled as unaskedSent grows
  std::vector<Request> requests;
  int unaskedSent = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as the thread's last act
  };
  std::vector<Worker> workers;  // finished ones are joined at the next accept
};

}  // namespace testsupport
