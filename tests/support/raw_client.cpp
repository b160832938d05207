// tests/support/raw_client.cpp: a client connection that speaks HTTP by hand.
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <utility>

namespace testsupport {

// Lets ClientTlsContext hand its context to SSL_CTX_free when the unique_ptr releases it.
void SslCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

ClientTlsContext TrustingContext(const TestCa& ca) {
  // A null context is returned as it is, so callers must check it before they use it.
  ClientTlsContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  std::string pem = ca.CertPem();
  // The CA certificate is parsed back from its PEM text in a memory BIO. When CertPem is empty, or
  // parsing fails, nothing is added to the store.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (cert != nullptr) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert);
  // X509_STORE_add_cert keeps a reference of its own, so the local one is released here. X509_free
  // and BIO_free both accept null.
  X509_free(cert);
  BIO_free(bio);
  // SSL_VERIFY_PEER with no callback makes SSL_connect fail when the server's chain does not lead
  // to a certificate in the store.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // ALPN wire form puts a length byte before each name. Subtracting 1 from sizeof drops the
  // literal's closing NUL.
  static const unsigned char protocols[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), protocols, sizeof protocols - 1);
  return ctx;
}

RawClient::RawClient(int port, bool ipv6, std::chrono::milliseconds timeout) {
  fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Splits the timeout into seconds and microseconds: 1500 ms gives {1, 500000}. The limit applies
  // to each single recv or send, not to the whole exchange.
  timeval limit = {static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  // When the limit passes, a blocked recv or send fails with EAGAIN, and receive() records that
  // errno.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  // Only the address of the chosen family is used. A failed connect leaves fd open, and the
  // destructor closes it.
  connected = ipv6 ? connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0
                   : connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
}

RawClient::~RawClient() {
  // SSL_free accepts null, so a plain connection passes through here.
  SSL_free(ssl);
  if (fd >= 0) close(fd);
}

bool RawClient::StartTls(SSL_CTX* ctx, const std::string& host) {
  // A second StartTls drops the earlier SSL object first.
  SSL_free(ssl);
  ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) return false;
  // 16 bytes is room for an IPv6 address. The parse only decides which kind of name check applies.
  unsigned char address[16];
  const bool isAddress = inet_pton(AF_INET, host.c_str(), address) == 1 ||
                         inet_pton(AF_INET6, host.c_str(), address) == 1;
  // An address is matched against the certificate's IP entries and a name against its DNS names.
  // Both are enforced inside SSL_connect.
  const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                               : SSL_set1_host(ssl, host.c_str());
  return named && SSL_connect(ssl) == 1;
}

std::string RawClient::Alpn() const {
  const unsigned char* name = nullptr;
  unsigned int size = 0;
  if (ssl != nullptr) SSL_get0_alpn_selected(ssl, &name, &size);
  // Without TLS, or when the server chose no protocol, name stays null and the result is empty.
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), size) : "";
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    // SSL_write takes an int length, so data longer than INT_MAX goes out in several calls.
    // Partial writes loop until everything is sent.
    const size_t chunk = std::min<size_t>(data.size(), INT_MAX);
    const long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(chunk))
                                  : send(fd, data.data(), chunk, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::receive() {
  char chunk[16 * 1024];
  // errno is cleared first, so an SSL_read failure that sets no errno records 0 rather than a
  // stale value.
  errno = 0;
  const long n =
      ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : recv(fd, chunk, sizeof chunk, 0);
  // An orderly end (n == 0) records 0, and a time-out records EAGAIN.
  error = n < 0 ? errno : 0;
  if (n > 0) pending.append(chunk, static_cast<size_t>(n));
  return n > 0;
}

std::string RawClient::ReadHead() {
  size_t end;
  // Bytes past the blank line stay in pending for ReadBody.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!receive()) return "";
  }
  // The head keeps its closing CRLFCRLF, hence end + 4.
  std::string head = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  return head;
}

std::string RawClient::ReadBody(const std::string& head) {
  // The header is found only with exactly this spelling and case, after a CRLF. Without it the
  // size is 0. from_chars stops at the first non-digit, so the number ends at the CR.
  constexpr std::string_view name = "\r\nContent-Length: ";
  const size_t at = head.find(name);
  size_t size = 0;
  if (at != std::string::npos) {
    std::from_chars(head.data() + at + name.size(), head.data() + head.size(), size);
  }
  // Stops early when the connection ends, so the body can be shorter than announced.
  while (pending.size() < size && receive()) {
  }
  std::string body = pending.substr(0, size);
  pending.erase(0, body.size());
  return body;
}

std::string RawClient::ReadToEnd() {
  while (receive()) {
  }
  // Leaves pending empty for any later read.
  return std::exchange(pending, "");
}

}  // namespace testsupport
