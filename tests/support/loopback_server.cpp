// tests/support/loopback_server.cpp: a scripted HTTP/1.1 server on the loopback interface.
#include "tests/support/loopback_server.h"

#define ZLIB_CONST
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tests/support/request_reader.h"
#include "tests/support/socket_stream.h"

namespace testsupport {
namespace {

// Sorts each configured name into IP literals and DNS names, so that listen() can hand them to the
// CA as separate lists.
bool isIpAddress(const std::string& text) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), address) == 1 ||
         inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// `data` as one gzip member; empty if zlib fails.
std::string gzip(std::string_view data) {
  z_stream z{};
  // Window bits 15 + 16 select the gzip wrapper instead of zlib's; memory level 8 is zlib's
  // default.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return "";
  }
  // deflateBound leaves room for all the output, so a single deflate call with Z_FINISH can end
  // the stream; any result other than Z_STREAM_END yields "".
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<const Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return done ? out : "";
}

// Keeps the 10-byte gzip header and half of the compressed data; the 8-byte
// trailer is lost, so a decoder runs out of input before the stream ends.
std::string truncateGzip(std::string stream) {
  // Example: a 58-byte stream keeps 10 + (58 - 18) / 2 = 30 bytes; a stream of 18 bytes or fewer
  // comes back whole.
  if (stream.size() > 18) stream.resize(10 + (stream.size() - 18) / 2);
  return stream;
}

std::string chunk(std::string_view data) {
  char size[20];
  // The chunk size is written in lower-case hex, so 26 bytes give "1a\r\n"; respond writes the
  // closing zero-size chunk itself.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Offers http/1.1 only, so that no client moves to HTTP/2.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  // ALPN wire format: a length byte, here 8, then the name; sizeof minus one drops the literal's
  // terminating NUL.
  static const unsigned char ours[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, ours, sizeof ours - 1, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    // NOACK lets the handshake go on without ALPN when the client offers no http/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

bool useLeaf(SSL_CTX* ctx, const TestCa::Leaf& leaf) {
  BIO* certBio = BIO_new_mem_buf(leaf.CertPem.data(), static_cast<int>(leaf.CertPem.size()));
  BIO* keyBio = BIO_new_mem_buf(leaf.KeyPem.data(), static_cast<int>(leaf.KeyPem.size()));
  X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  // The context takes its own references, so the local certificate and key are freed on every
  // path; OpenSSL's free functions accept null.
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(keyBio);
  BIO_free(certBio);
  return ok;
}

}  // namespace

void LoopbackServer::SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

LoopbackServer::LoopbackServer(Options given, Handler script)
    : options(std::move(given)), handler(std::move(script)) {
  // A write to a client that has gone must fail with EPIPE rather than end the
  // test binary. Plain writes pass MSG_NOSIGNAL, but OpenSSL writes to the
  // socket with write(2), so the signal is ignored process-wide: fine for tests.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  startError = listen();
  if (startError) {
    // Port 0 marks a server that never listened; no acceptor starts, so the destructor only closes
    // what listen() opened.
    port = 0;
    return;
  }
  acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  if (stopFd >= 0) {
    const uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which wakes the acceptor's poll and anything else
    // polling stopFd, including stopping().
    ssize_t ignored = write(stopFd, &one, sizeof one);
    static_cast<void>(ignored);
  }
  if (acceptor.joinable()) acceptor.join();
  // The acceptor has ended, so no worker is added from here on.
  std::vector<Worker> all;
  {
    std::lock_guard lock(mutex);
    all.swap(workers);
  }
  // Workers are joined outside the lock because serve and respond take the same mutex to record
  // requests and count unasked writes.
  for (Worker& worker : all) worker.thread.join();
  if (listenFd >= 0) close(listenFd);
  if (stopFd >= 0) close(stopFd);
}

tolva::Error LoopbackServer::listen() {
  if (options.Tls) {
    if (options.Ca == nullptr) return tolva::Error::Fail("a TLS server needs Options.Ca");
    std::vector<std::string> dnsNames, ipAddresses;
    for (const std::string& name : options.Names) {
      (isIpAddress(name) ? ipAddresses : dnsNames).push_back(name);
    }
    tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls || SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION) != 1 ||
        !useLeaf(tls.get(), options.Ca->Issue(dnsNames, ipAddresses))) {
      return tolva::Error::Fail("cannot set up the TLS context");
    }
    // A client that closes without close_notify simply ends the connection.
    SSL_CTX_set_options(tls.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_alpn_select_cb(tls.get(), selectAlpn, nullptr);
  }
  // Once written, the eventfd stays readable until read, so every later poll on it sees the stop.
  stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return tolva::Error::Fail(std::string("eventfd: ") + std::strerror(errno));
  const int family = options.Ipv6 ? AF_INET6 : AF_INET;
  listenFd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  sockaddr* address =
      options.Ipv6 ? reinterpret_cast<sockaddr*>(&v6) : reinterpret_cast<sockaddr*>(&v4);
  socklen_t size = options.Ipv6 ? sizeof v6 : sizeof v4;
  // The zeroed port asks the kernel for a free one, and getsockname writes the chosen port back
  // into the same address struct.
  if (listenFd < 0 || bind(listenFd, address, size) != 0 || ::listen(listenFd, 64) != 0 ||
      getsockname(listenFd, address, &size) != 0) {
    return tolva::Error::Fail(std::string("cannot listen on the loopback interface: ") +
                              std::strerror(errno));
  }
  port = ntohs(options.Ipv6 ? v6.sin6_port : v4.sin_port);
  return {};
}

std::string LoopbackServer::Url(std::string_view path) const {
  std::string host = options.Tls && !options.Names.empty() ? options.Names.front()
                     : options.Ipv6                        ? "::1"
                                                           : "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = (options.Tls ? "https://" : "http://") + host + ":" + std::to_string(port);
  if (path.empty() || path.front() != '/') url += '/';
  return url.append(path);
}

std::vector<Request> LoopbackServer::Requests() const {
  std::lock_guard lock(mutex);
  return requests;
}

void LoopbackServer::acceptLoop() {
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR, or any event on stopFd, ends the loop.
    if (n < 0 || fds[1].revents != 0) return;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: back off instead of spinning on a ready socket.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The back-off waits up to 10 ms on stopFd alone, so a stop still ends it at once.
        poll(&fds[1], 1, 10);
      }
      continue;
    }
    // Dripped bytes must leave at once, not wait for the previous one's ACK.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Ordinals start at 1 and count every accepted connection in order.
    const int ordinal = ++connections;
    std::lock_guard lock(mutex);
    // Long runs open thousands of connections: join the threads that ended.
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({std::thread([this, fd, ordinal, done] {
                         serve(fd, ordinal);
                         // The flag lives in a shared_ptr because the Worker holding it may be
                         // moved as the vector grows.
                         done->store(true);
                       }),
                       done});
  }
}

void LoopbackServer::serve(int fd, int ordinal) {
  SSL* ssl = tls ? SSL_new(tls.get()) : nullptr;
  if (tls && ssl == nullptr) {
    close(fd);
    return;
  }
  SocketStream stream(fd, stopFd, ssl);
  // A stalled server accepts the connection but never answers its handshake, only drains its
  // input.
  if (options.StallHandshake) return stream.DrainUntilEnd();
  if (!stream.Handshake()) return;
  // handshakes counts only completed TLS handshakes; plain connections leave it alone.
  if (ssl != nullptr) ++handshakes;
  sockaddr_storage peer{};
  socklen_t peerSize = sizeof peer;
  int clientPort = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0) {
    clientPort =
        ntohs(peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  }
  RequestReader reader(stream);
  for (;;) {
    std::optional<Request> request = reader.Next();
    if (!request) {
      // The flag is true when the request stream ended and false when a response ended the
      // connection; during shutdown neither case is reported.
      if (options.OnConnectionEnd && !stopping()) options.OnConnectionEnd(ordinal, true);
      return;
    }
    request->Connection = ordinal;
    request->ClientPort = clientPort;
    // Requests are recorded before the handler runs, in arrival order across all connections.
    if (options.Record) {
      std::lock_guard lock(mutex);
      requests.push_back(*request);
    }
    if (!respond(stream, *request, handler(*request))) {
      if (options.OnConnectionEnd && !stopping()) options.OnConnectionEnd(ordinal, false);
      return;
    }
  }
}

bool LoopbackServer::stopping() const {
  pollfd stop = {stopFd, POLLIN, 0};
  // A zero timeout makes this a check, not a wait: true once stopFd was written, or if poll fails.
  return poll(&stop, 1, 0) != 0;
}

bool LoopbackServer::respond(SocketStream& stream, const Request& request, const Response& r) {
  // Every false return makes serve end the connection; true keeps it open for the next request.
  if (r.NoResponse) {
    stream.DrainUntilEnd();
    return false;
  }
  if (r.HeadDelay.count() > 0 && !stream.Pause(r.HeadDelay)) return false;
  const bool close = r.Close || tolva::AsciiLowerCase(request.Header("Connection")) == "close";
  // Raw bytes skip all framing, and only r.Close, not the client's Connection header, closes after
  // them.
  if (!r.Raw.empty()) {
    if (!stream.Write(r.Raw)) return false;
    if (r.Close) stream.Close();
    return !r.Close;
  }
  const bool gzipped = r.Gzip || r.TruncateGzip;
  // Example: Body "abc" with TruncateGzip is gzipped first, then cut to its header plus half of
  // the compressed data.
  std::string body = !gzipped ? r.Body : r.TruncateGzip ? truncateGzip(gzip(r.Body)) : gzip(r.Body);
  std::string head = "HTTP/1.1 " + std::to_string(r.Status) + " " + r.Reason + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : r.Headers) {
    head.append(name).append(": ").append(value).append("\r\n");
    hasLength = hasLength || tolva::EqualsIgnoringAsciiCase(name, "content-length");
  }
  if (gzipped) head += "Content-Encoding: gzip\r\n";
  if (r.Chunked) head += "Transfer-Encoding: chunked\r\n";
  // A Content-Length given by the script is kept as it is, never replaced or checked against the
  // body.
  if (!r.Chunked && !hasLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";

  // A HEAD answer announces the body but sends none.
  const size_t sent = request.Method == "HEAD" ? 0 : std::min(body.size(), r.ResetAfterBodyBytes);
  const bool reset = r.ResetAfterBodyBytes < body.size() && request.Method != "HEAD";
  auto frame = [&](std::string_view part) { return r.Chunked ? chunk(part) : std::string(part); };
  // Without dripping, head and body go out in one write; with DripEvery, each body byte waits a
  // pause and goes alone, in its own chunk when chunked.
  if (r.DripEvery.count() == 0) {
    if (!stream.Write(head + (sent > 0 ? frame(std::string_view(body).substr(0, sent)) : ""))) {
      return false;
    }
  } else {
    if (!stream.Write(head)) return false;
    for (size_t i = 0; i < sent; ++i) {
      if (!stream.Pause(r.DripEvery) || !stream.Write(frame(std::string_view(body).substr(i, 1)))) {
        return false;
      }
    }
  }
  if (reset) {
    stream.Reset();
    return false;
  }
  // The zero-size chunk ends a chunked body; a HEAD answer carries no chunks, so it gets none.
  if (r.Chunked && request.Method != "HEAD" && !stream.Write("0\r\n\r\n")) return false;
  // Stray bytes follow a complete keep-alive response after StrayDelay, and the connection ends
  // whether or not they were written.
  if (!close && !r.Stray.empty()) {
    if (stream.Pause(r.StrayDelay) && stream.Write(r.Stray)) stream.Close();
    return false;
  }
  if (close) stream.Close();
  // Unasked data goes only on connections kept open, so a scripted or client-requested close
  // returns before it.
  if (close || !r.Unasked) return !close;
  if (!stream.Write(r.Unasked())) return false;
  {
    std::lock_guard lock(mutex);
    // The count rises under the mutex and the notify follows after the lock is released, which
    // WaitForUnasked relies on.
    ++unaskedSent;
  }
  unaskedMore.notify_all();
  if (r.CloseAfterUnasked) stream.Close();
  return !r.CloseAfterUnasked;
}

bool LoopbackServer::WaitForUnasked(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex);
  // The predicate is checked under the mutex before waiting, so writes counted before the call are
  // not missed; false means count was not reached within timeout.
  return unaskedMore.wait_for(lock, timeout, [&] { return unaskedSent >= count; });
}

}  // namespace testsupport
