// The trust store of a build whose libcurl uses mbedTLS: one parsed chain of
// roots, which the configuration of every connection points at. mbedTLS only
// reads the chain while it verifies a peer, so connections on several threads
// share it.
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <new>

#include "tolva/trust_store.h"

namespace tolva {

struct TrustStore::Roots {
  mbedtls_x509_crt chain;
};

TrustStore::TrustStore(std::string file, std::string dir)
    : file(std::move(file)), dir(std::move(dir)) {}

TrustStore::~TrustStore() {
  if (roots != nullptr) mbedtls_x509_crt_free(&roots->chain);
  delete roots;
}

bool TrustStore::Install(void* tlsContext) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  if (roots == nullptr) {
    Roots* fresh = new (std::nothrow) Roots;
    if (fresh == nullptr) return false;
    mbedtls_x509_crt_init(&fresh->chain);
    // A system bundle may hold a certificate that mbedTLS cannot parse (an
    // algorithm it leaves out): the parse then counts it and keeps the others.
    // A negative answer is a file that cannot be read or is not PEM or DER.
    bool ok = file.empty() || mbedtls_x509_crt_parse_file(&fresh->chain, file.c_str()) >= 0;
    if (ok && !dir.empty()) ok = mbedtls_x509_crt_parse_path(&fresh->chain, dir.c_str()) >= 0;
    // Without a single root no peer could be verified.
    if (ok) ok = fresh->chain.version != 0;
    if (!ok) {
      mbedtls_x509_crt_free(&fresh->chain);
      delete fresh;
      return false;
    }
    roots = fresh;
    ++loads;
  }
  mbedtls_ssl_conf_ca_chain(static_cast<mbedtls_ssl_config*>(tlsContext), &roots->chain, nullptr);
  return true;
}

int TrustStore::Loads() const {
  std::lock_guard<std::mutex> lock(mutex);
  return loads;
}

}  // namespace tolva
