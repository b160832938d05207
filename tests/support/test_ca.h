// tests/support/test_ca.h: a certificate authority made in memory for one test.
// The CA and every leaf it issues use EC P-256 keys and X.509 v3 certificates
// valid from an hour before they were made to a day after. Nothing touches disk
// unless a Write call asks for it. A TestCa is move-only; its const calls may be
// made from several threads at once. An OpenSSL failure (not expected outside a
// broken installation) is reported as a failure of the running test, and the
// call then returns empty texts.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class TestCa {
 public:
  // A new self-signed CA: basicConstraints CA:TRUE, keyUsage keyCertSign and cRLSign.
  TestCa();
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  // The CA certificate in PEM form, for a client's trust store.
  std::string CertPem() const;

  // Writes the CA certificate as a new PEM file in `dir` (which must exist) and
  // returns its path, usable as SSL_CERT_FILE or CURLOPT_CAINFO. Each call makes
  // a file of its own name. Empty on failure.
  std::string WriteCertFile(const std::string& dir) const;

  // Writes the CA certificate into `dir` under OpenSSL's hashed name
  // ("<subject hash>.0"), so that `dir` serves as SSL_CERT_DIR or CURLOPT_CAPATH.
  // Returns the file's path; empty on failure.
  std::string WriteHashedCertFile(const std::string& dir) const;

  struct Leaf {
    std::string CertPem;  // the leaf certificate alone, PEM
    std::string KeyPem;   // its private key, PKCS#8 PEM, unencrypted
  };
  // A server certificate signed by this CA whose subjectAltName lists
  // `dnsNames` as DNS entries and `ipAddresses` (IPv4 or IPv6 text) as IP
  // entries; extendedKeyUsage serverAuth. An address that does not parse makes
  // the call fail.
  Leaf Issue(const std::vector<std::string>& dnsNames,
             const std::vector<std::string>& ipAddresses) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  struct CertFree {
    void operator()(X509* cert) const;
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
};

}  // namespace testsupport
