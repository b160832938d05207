// The trust store of a build whose libcurl uses OpenSSL: one X509_STORE, which
// every context takes a reference to.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <new>

#include "tolva/trust_store.h"

namespace tolva {

struct TrustStore::Roots {
  X509_STORE* store;
};

TrustStore::TrustStore(std::string file, std::string dir)
    : file(std::move(file)), dir(std::move(dir)) {}

TrustStore::~TrustStore() {
  if (roots != nullptr) X509_STORE_free(roots->store);
  delete roots;
}

bool TrustStore::Install(void* tlsContext) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  if (roots == nullptr) {
    X509_STORE* fresh = X509_STORE_new();
    // The flags libcurl sets on the store of every context it verifies with:
    // it sets them again on this one, after this call, on each handle's first
    // connection, and since they are there from the start that write changes
    // nothing another thread could read differently.
    bool ok = fresh != nullptr && X509_STORE_set_flags(fresh, X509_V_FLAG_TRUSTED_FIRST |
                                                                  X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (ok && !file.empty()) ok = X509_STORE_load_file(fresh, file.c_str()) == 1;
    if (ok && !dir.empty()) ok = X509_STORE_load_path(fresh, dir.c_str()) == 1;
    if (ok) ok = (roots = new (std::nothrow) Roots{fresh}) != nullptr;
    if (!ok) {
      X509_STORE_free(fresh);
      // What OpenSSL queued about it must not be read as the cause of a
      // later failure on this thread.
      ERR_clear_error();
      return false;
    }
    ++loads;
  }
  // The context takes a reference of its own.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(tlsContext), roots->store);
  return true;
}

int TrustStore::Loads() const {
  std::lock_guard<std::mutex> lock(mutex);
  return loads;
}

}  // namespace tolva
