#include "tolva/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace tolva {

TrustStore::TrustStore(std::string file, std::string dir)
    : file(std::move(file)), dir(std::move(dir)) {}

TrustStore::~TrustStore() { X509_STORE_free(store); }

bool TrustStore::Install(SSL_CTX* ctx) noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  if (store == nullptr) {
    X509_STORE* fresh = X509_STORE_new();
    // The flags libcurl sets on the store of every context it verifies with:
    // it sets them again on this one, after this call, on each handle's first
    // connection, and since they are there from the start that write changes
    // nothing another thread could read differently.
    bool ok = fresh != nullptr && X509_STORE_set_flags(fresh, X509_V_FLAG_TRUSTED_FIRST |
                                                                  X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (ok && !file.empty()) ok = X509_STORE_load_file(fresh, file.c_str()) == 1;
    if (ok && !dir.empty()) ok = X509_STORE_load_path(fresh, dir.c_str()) == 1;
    if (!ok) {
      X509_STORE_free(fresh);
      // What OpenSSL queued about it must not be read as the cause of a
      // later failure on this thread.
      ERR_clear_error();
      return false;
    }
    store = fresh;
    ++loads;
  }
  SSL_CTX_set1_cert_store(ctx, store);  // the context takes a reference of its own
  return true;
}

int TrustStore::Loads() const {
  std::lock_guard<std::mutex> lock(mutex);
  return loads;
}

}  // namespace tolva
