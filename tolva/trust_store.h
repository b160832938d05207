// tolva/trust_store.h: the roots that TLS peers are verified against, read
// once and shared by every connection of the process; used by the HTTP layer
// alone.
// The HTTP client owns one and installs it into the TLS context of each new
// connection, the server's and a proxy's alike, so that overlapping exchanges
// on separate handles do not each parse and keep a copy of the roots. The
// roots are read at the first TLS connection, not before: a process that never
// speaks TLS never reads them. Install() is safe to call from many threads at
// once. It speaks the TLS library that libcurl was built with, which the build
// chooses (TOLVA_TLS): trust_store_openssl.cpp or trust_store_mbedtls.cpp.
#pragma once

#include <mutex>
#include <string>

namespace tolva {

class TrustStore {
 public:
  // `file`: a PEM bundle of trusted certificates; `dir`: a directory of them
  // named by subject hash, consulted as a peer's chain needs them. Either may
  // be empty, and then it is not used.
  TrustStore(std::string file, std::string dir);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes `tlsContext`, what libcurl's TLS context callback hands over (an
  // SSL_CTX with OpenSSL, an mbedtls_ssl_config with mbedTLS: the library the
  // build chose), verify peers against the shared store, reading the roots
  // first if no earlier call has. False when the file cannot be read, holds no
  // certificate the library can use, or memory runs out; the context is then
  // left as it was, and the next call reads again. Never throws: it runs
  // inside libcurl's C code.
  bool Install(void* tlsContext) noexcept;

  const std::string& File() const { return file; }
  // How many times the roots were read successfully: 1 once any connection
  // needed them, whatever the number of connections and handles.
  int Loads() const;

 private:
  const std::string file, dir;
  struct Roots;              // the TLS library's parsed roots
  mutable std::mutex mutex;  // guards roots and loads
  Roots* roots = nullptr;    // null until the roots are read
  int loads = 0;
};

}  // namespace tolva
