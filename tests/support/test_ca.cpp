// tests/support/test_ca.cpp: a certificate authority made in memory for one test.
#include "tests/support/test_ca.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace testsupport {
namespace {

// ADD_FAILURE marks the running test as failed without leaving it, so callers carry on with empty
// results.
void reportFailure(const char* what) { ADD_FAILURE() << "test CA: " << what << " failed"; }

// Each key, for the CA and for every leaf, is a fresh P-256 EC key, or null on failure.
EVP_PKEY* newKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// A random serial; it also goes into the common name, so that two CAs of one
// test never share a subject (and so a hashed file name).
bool setSerial(X509* cert, std::string& hex) {
  BIGNUM* serial = BN_new();
  // 63 random bits keep the serial positive and within 8 bytes. BN_RAND_TOP_ANY lets it come out
  // shorter.
  bool ok = serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
  // BN_bn2hex renders the serial in hex for the caller's common name. The OpenSSL string is freed
  // once copied.
  char* text = ok ? BN_bn2hex(serial) : nullptr;
  if (text != nullptr) hex = text;
  OPENSSL_free(text);
  BN_free(serial);
  return ok && text != nullptr;
}

bool setCommonName(X509_NAME* name, const std::string& commonName) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(commonName.c_str());
  // A length of -1 takes the string up to its NUL, a location of -1 appends the entry, and 0
  // starts no new RDN set.
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, bytes, -1, -1, 0) == 1;
}

// Version, validity and public key: what every certificate here shares.
bool setBasics(X509* cert, EVP_PKEY* key) {
  constexpr long hour = 3600;
  // notBefore is an hour back and notAfter a day ahead. The certificate is therefore valid at once
  // to a verifier whose clock is slightly behind, and stays valid for a day.
  return X509_set_version(cert, X509_VERSION_3) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert), -hour) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), 24 * hour) != nullptr &&
         X509_set_pubkey(cert, key) == 1;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // Passing issuer and subject here lets "hash" compute the subject key ID and "keyid:always" copy
  // the issuer's. No config is given, so values cannot refer to config sections.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool addAltNames(X509* cert, const std::vector<std::string>& dnsNames,
                 const std::vector<std::string>& ipAddresses) {
  if (dnsNames.empty() && ipAddresses.empty()) return true;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  bool ok = names != nullptr;
  auto add = [&](int type, const std::string& value) {
    // Once one name has failed, later names are not parsed.
    GENERAL_NAME* name =
        ok ? a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, value.c_str(), 0) : nullptr;
    // A name the stack did not take is freed here, since the stack frees only the names pushed
    // onto it.
    if (name == nullptr || sk_GENERAL_NAME_push(names, name) <= 0) {
      GENERAL_NAME_free(name);
      ok = false;
    }
  };
  for (const std::string& dns : dnsNames) add(GEN_DNS, dns);
  for (const std::string& ip : ipAddresses) add(GEN_IPADD, ip);
  // X509_add1_ext_i2d encodes the names into the certificate, so the stack is freed afterwards on
  // every path.
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

template <typename WritePem>
std::string toPem(WritePem writePem) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && writePem(bio) == 1) {
    char* data = nullptr;
    // BIO_CTRL_INFO on a memory BIO yields a pointer to its bytes and their count. The BIO owns
    // them, so they are copied before BIO_free.
    long size = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    if (data != nullptr && size > 0) pem.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return pem;
}

// Writes `text` to the open `fd` and closes it; returns `path`, or empty on failure.
std::string writeFile(int fd, const std::string& path, const std::string& text) {
  bool ok = fd >= 0;
  // Loops over partial writes. A write returning 0 or an error stops with failure.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // An opened descriptor is closed even after a failed write, and a failing close also counts as
  // failure.
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok) return path;
  reportFailure("writing a CA file");
  return "";
}

}  // namespace

void TestCa::KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void TestCa::CertFree::operator()(X509* c) const { X509_free(c); }

TestCa::TestCa() : key(newKey()), cert(X509_new()) {
  std::string serial;
  X509* c = cert.get();
  // Self-signed: the issuer name is its own subject, and it is signed with its own key. The steps
  // run in order and stop at the first failure.
  bool ok = key && c != nullptr && setSerial(c, serial) && setBasics(c, key.get()) &&
            setCommonName(X509_get_subject_name(c), "tolva test CA " + serial) &&
            X509_set_issuer_name(c, X509_get_subject_name(c)) == 1 &&
            addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE") &&
            addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExtension(c, c, NID_subject_key_identifier, "hash") &&
            X509_sign(c, key.get(), EVP_sha256()) > 0;
  if (!ok) {
    reportFailure("making the CA");
    // Without a certificate, CertPem and both file writers return "", and Issue fails.
    cert.reset();
  }
}

TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

std::string TestCa::CertPem() const {
  if (!cert) return "";
  return toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string TestCa::WriteCertFile(const std::string& dir) const {
  std::string pem = CertPem();
  if (pem.empty()) return "";
  // mkstemps replaces the six X's with a unique part and keeps the 4-character ".pem" suffix.
  std::string path = dir + "/tolva-ca-XXXXXX.pem";
  return writeFile(mkstemps(path.data(), 4), path, pem);
}

std::string TestCa::WriteHashedCertFile(const std::string& dir) const {
  std::string pem = CertPem();
  if (pem.empty()) return "";
  char name[32];
  // The file name is the 8-hex-digit subject hash plus ".0", the form OpenSSL's hashed-directory
  // lookup searches for. An existing file of that name is overwritten.
  std::snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(cert.get()));
  std::string path = dir + name;
  return writeFile(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), path, pem);
}

TestCa::Leaf TestCa::Issue(const std::vector<std::string>& dnsNames,
                           const std::vector<std::string>& ipAddresses) const {
  std::unique_ptr<EVP_PKEY, KeyFree> leafKey(newKey());
  std::unique_ptr<X509, CertFree> leaf(X509_new());
  std::string serial;
  std::string commonName = !dnsNames.empty()      ? dnsNames.front()
                           : !ipAddresses.empty() ? ipAddresses.front()
                                                  : "tolva test server";
  X509* l = leaf.get();
  // The leaf names the CA's subject as issuer and is signed with the CA key, so a context trusting
  // the CA accepts it. It fails at once when the CA has no certificate.
  bool ok = cert && leafKey && l != nullptr && setSerial(l, serial) &&
            setBasics(l, leafKey.get()) && setCommonName(X509_get_subject_name(l), commonName) &&
            X509_set_issuer_name(l, X509_get_subject_name(cert.get())) == 1 &&
            addExtension(l, cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(l, cert.get(), NID_key_usage, "critical,digitalSignature") &&
            addExtension(l, cert.get(), NID_ext_key_usage, "serverAuth") &&
            addExtension(l, cert.get(), NID_subject_key_identifier, "hash") &&
            addExtension(l, cert.get(), NID_authority_key_identifier, "keyid:always") &&
            addAltNames(l, dnsNames, ipAddresses) && X509_sign(l, key.get(), EVP_sha256()) > 0;
  Leaf out;
  if (ok) {
    out.CertPem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, l); });
    out.KeyPem = toPem([&](BIO* bio) {
      // No cipher is given, so the key is written without a passphrase.
      return PEM_write_bio_PrivateKey(bio, leafKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  if (out.CertPem.empty() || out.KeyPem.empty()) {
    reportFailure("issuing a leaf certificate");
    // On any failure, both PEM strings come back empty.
    return {};
  }
  return out;
}

}  // namespace testsupport
