// tests/support/raw_client.h: a client connection that speaks HTTP by hand,
// over plain TCP or TLS, for tests that need to see or send exact bytes.
// Every read and write of a RawClient times out, so no test waits forever on
// one. A RawClient belongs to one thread; a client TLS context from
// TrustingContext may be shared, though each thread having its own is kinder to
// the thread sanitizer.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/test_ca.h"

namespace testsupport {

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using ClientTlsContext = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A client TLS context that verifies peers against `ca` alone and offers
// ALPN "h2" and "http/1.1".
ClientTlsContext TrustingContext(const TestCa& ca);

class RawClient {
 public:
  // Connects to 127.0.0.1 (or ::1) at `port`; Connected() tells whether it did.
  explicit RawClient(int port, bool ipv6 = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected; }
  // The TLS handshake, verifying the server's certificate for `host`: a DNS
  // name, or an IP address checked against the IP entries. False on failure.
  bool StartTls(SSL_CTX* ctx, const std::string& host);
  // The protocol that the server chose by ALPN; empty when none.
  std::string Alpn() const;

  // Sends all of `data`; false on failure.
  bool Send(std::string_view data);
  // One response head, through its blank line; empty when none comes.
  std::string ReadHead();
  // The body that `head` announces by Content-Length (chunked bodies are not
  // decoded: read them with ReadToEnd). Shorter when the connection ends first.
  std::string ReadBody(const std::string& head);
  // Everything until the connection ends; see Error() for how it ended.
  std::string ReadToEnd();
  // The errno of the read that ended the connection (ECONNRESET, EAGAIN at a
  // time-out, ...); 0 for an orderly end.
  int Error() const { return error; }

 private:
  // More bytes into `pending`; false at the end.
  bool receive();

  int fd = -1;
  SSL* ssl = nullptr;
  bool connected = false;
  int error = 0;
  std::string pending;  // read but not yet handed out
};

}  // namespace testsupport
