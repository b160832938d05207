// tolva/trust_store.h: the roots that TLS peers are verified against, read
// once and shared by every connection of the process; used by the HTTP layer
// alone.
// The HTTP client owns one and installs it into the TLS context of each new
// connection, the server's and a proxy's alike, so that overlapping exchanges
// on separate handles do not each parse and keep a copy of the roots. The
// roots are read at the first TLS connection, not before: a process that never
// speaks TLS never reads them. Install() is safe to call from many threads at
// once.
#pragma once

#include <openssl/types.h>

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

  // Makes `ctx` verify peers against the shared store, reading the roots first
  // if no earlier call has. False when the file cannot be read or memory runs
  // out; `ctx` is then left as it was, and the next call reads again. Never
  // throws: it runs inside libcurl's C code.
  bool Install(SSL_CTX* ctx) noexcept;

  const std::string& File() const { return file; }
  // How many times the roots were read successfully: 1 once any connection
  // needed them, whatever the number of connections and handles.
  int Loads() const;

 private:
  const std::string file, dir;
  mutable std::mutex mutex;     // guards store and loads
  X509_STORE* store = nullptr;  // null until the roots are read
  int loads = 0;
};

}  // namespace tolva
