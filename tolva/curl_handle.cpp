#include "tolva/curl_handle.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "kestin/trim.h"
#include "tolva/ascii.h"
#include "tolva/curl_option.h"
#include "tolva/trust_store.h"

namespace tolva {
namespace {

// From <linux/in6.h>, which cannot be included beside <netinet/in.h>.
constexpr int preferSourcePublic = 0x0002;  // IPV6_PREFER_SRC_PUBLIC

// Asks for the public (non-temporary) source address on an IPv6 socket not yet
// connected. A kernel that does not know the option keeps its own choice.
void preferPublicSource(int fd) {
  const int prefs = preferSourcePublic;
  (void)setsockopt(fd, IPPROTO_IPV6, IPV6_ADDR_PREFERENCES, &prefs, sizeof prefs);
}

bool sameAddress(const sockaddr_in6& a, const sockaddr_in6& b) {
  return std::equal(std::begin(a.sin6_addr.s6_addr), std::end(a.sin6_addr.s6_addr),
                    std::begin(b.sin6_addr.s6_addr));
}

// The source address the kernel would pick now for `peer`, asking for the
// public one: a UDP socket's connect() runs the selection and sends nothing.
bool currentSource(const sockaddr_in6& peer, sockaddr_in6& source) {
  const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  preferPublicSource(probe);
  socklen_t length = sizeof source;
  const bool ok = connect(probe, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
                  getsockname(probe, reinterpret_cast<sockaddr*>(&source), &length) == 0 &&
                  source.sin6_family == AF_INET6;
  close(probe);
  return ok;
}

}  // namespace

CurlHandle::CurlHandle() : curl(curl_easy_init()) {}

CurlHandle::~CurlHandle() {
  // Its connections go with it, through onCloseSocket while `sockets` still lives.
  if (curl != nullptr) curl_easy_cleanup(curl);
}

Result<std::unique_ptr<CurlHandle>> CurlHandle::Make(const HandleSetup& setup) {
  std::unique_ptr<CurlHandle> h(new CurlHandle());
  if (h->curl == nullptr) return {nullptr, Error::Fail("cannot make an HTTP handle")};
  h->trust = setup.Trust;
  CurlHandle* self = h.get();
  Error err = SetCurlOptions(
      h->curl, CURLOPT_SHARE, setup.Share, CURLOPT_NOSIGNAL, 1L, CURLOPT_ERRORBUFFER,
      self->request.errorText, CURLOPT_WRITEFUNCTION, &CurlHandle::onBody, CURLOPT_WRITEDATA, self,
      CURLOPT_HEADERFUNCTION, &CurlHandle::onHeader, CURLOPT_HEADERDATA, self,
      CURLOPT_FOLLOWLOCATION, 0L, CURLOPT_PROTOCOLS_STR, "http,https", CURLOPT_USERAGENT,
      setup.UserAgent,
      // Ask for gzip, but decode it here (see BodyDecoder).
      CURLOPT_ACCEPT_ENCODING, "gzip", CURLOPT_HTTP_CONTENT_DECODING, 0L, CURLOPT_SSL_VERIFYPEER,
      1L, CURLOPT_SSL_VERIFYHOST, 2L, CURLOPT_PROXY_SSL_VERIFYPEER, 1L,
      CURLOPT_PROXY_SSL_VERIFYHOST, 2L,
      // No roots of curl's own: each TLS context gets the shared store, for
      // the server and for a proxy alike.
      CURLOPT_CAINFO, nullptr, CURLOPT_CAPATH, nullptr, CURLOPT_PROXY_CAINFO, nullptr,
      CURLOPT_PROXY_CAPATH, nullptr, CURLOPT_SSL_CTX_FUNCTION, &CurlHandle::onTlsContext,
      CURLOPT_SSL_CTX_DATA, self, CURLOPT_TCP_KEEPALIVE, 1L,
      // A name lookup that hangs must not hold the exchange past its time
      // limit: curl leaves its resolver thread to finish on its own instead of
      // waiting.
      CURLOPT_QUICK_EXIT, 1L, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE, CURLOPT_PROXYHEADER,
      setup.ProxyHeaders, CURLOPT_OPENSOCKETFUNCTION, &CurlHandle::onOpenSocket,
      CURLOPT_OPENSOCKETDATA, self, CURLOPT_CLOSESOCKETFUNCTION, &CurlHandle::onCloseSocket,
      CURLOPT_CLOSESOCKETDATA, self, CURLOPT_SOCKOPTFUNCTION, &CurlHandle::onSocketOptions,
      CURLOPT_SOCKOPTDATA, self);
  if (err) return {nullptr, std::move(err)};
  // curl keeps the store it verified with for the handle's later
  // connections, and so sets its flags only once per handle. A libcurl whose
  // TLS library has no such cache (mbedTLS) says so: its connections each get
  // the roots through onTlsContext, which is all the cache would save.
  const CURLcode cache = curl_easy_setopt(h->curl, CURLOPT_CA_CACHE_TIMEOUT, -1L);
  if (cache != CURLE_OK && cache != CURLE_NOT_BUILT_IN)
    return {nullptr, CurlOptionRefused(CURLOPT_CA_CACHE_TIMEOUT, cache)};
  return {std::move(h), {}};
}

Error CurlHandle::Perform(size_t maxBody, bool stableSource) {
  // The error buffer stays where curl was told it is: assigning the struct
  // only clears it.
  request = RequestState{};
  request.maxBody = maxBody;
  request.stableSource = stableSource;
  decoder.Start("", maxBody);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK || request.outOfMemory || !decoder.Finish()) return failure(rc);
  return {};
}

long CurlHandle::Status() const {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

const char* CurlHandle::RedirectUrl() const {
  char* next = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
  return next;
}

Error CurlHandle::Clear() {
  // A large answer's buffers would otherwise stay for as long as the handle
  // waits in the pool.
  decoder.Start("", 0);
  decoder.Body().shrink_to_fit();
  return SetCurlOption(curl, CURLOPT_POSTFIELDS, nullptr);
}

// Nothing is due on an idle connection, so whatever came (an answer to no
// request, a 408 before the server closes) would be read as the answer to the
// next request sent on it; curl's own check before reusing a connection lets
// such bytes through.
bool CurlHandle::HeardSinceLastRequest() const {
  // One call for all of them (a handle seldom has more than two), as a steady
  // cycle pays it for every exchange.
  std::array<pollfd, 8> batch;
  for (size_t i = 0; i < sockets.size(); i += batch.size()) {
    const size_t n = std::min(batch.size(), sockets.size() - i);
    for (size_t k = 0; k < n; ++k) batch[k] = {sockets[i + k].Fd, POLLIN, 0};
    if (poll(batch.data(), n, 0) != 0) return true;  // readable, closed, in error, or failed
  }
  return false;
}

// Only the sockets opened with the preference are checked: a connection made
// without it may rightly have a temporary source. A connection still open on
// an address the machine no longer prefers would report it as the public one
// for as long as the echo keeps the connection, so the caller does not reuse
// it. The cost, when there is such a connection: one system call on it and
// five for the probe, no packet.
bool CurlHandle::StableSourcesCurrent() const {
  for (const Socket& s : sockets) {
    if (!s.StableSource) continue;
    sockaddr_in6 local{}, chosen{};
    socklen_t length = sizeof local;
    if (getsockname(s.Fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin6_family != AF_INET6 || !currentSource(s.Peer, chosen) ||
        !sameAddress(local, chosen)) {
      return false;
    }
  }
  return true;
}

// Why the latest request failed: the one place that words a failed transfer.
Error CurlHandle::failure(CURLcode rc) const {
  if (request.outOfMemory) return Error::Fail("out of memory");
  if (request.rootsUnreadable) {
    return Error::Fail(trust->File().empty()
                           ? "cannot read the trusted roots"
                           : "cannot read the trusted roots from " + trust->File());
  }
  if (!decoder.Failure().empty()) return Error::Fail(decoder.Failure());
  return Error::Fail(std::string(curl_easy_strerror(rc)) +
                     (request.errorText[0] != '\0' ? std::string(": ") + request.errorText : ""));
}

// The callbacks run inside curl's C code, so nothing may be thrown out of
// them: a failure to allocate ends the transfer like any refused write.
size_t CurlHandle::onBody(char* data, size_t, size_t n, void* self) noexcept {
  CurlHandle& h = *static_cast<CurlHandle*>(self);
  try {
    if (!h.request.bodyStarted) {
      h.decoder.Start(h.request.encoding, h.request.maxBody);
      h.request.bodyStarted = true;
    }
    // Returning less than given makes curl end the transfer with a write error.
    return h.decoder.Feed(std::string_view(data, n)) ? n : 0;
  } catch (const std::bad_alloc&) {
    h.request.outOfMemory = true;
    return 0;
  }
}

size_t CurlHandle::onHeader(char* data, size_t, size_t n, void* self) noexcept {
  RequestState& r = static_cast<CurlHandle*>(self)->request;
  try {
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a 1xx, say) starts afresh.
      r.hasLocation = false;
      r.encoding.clear();
    } else if (StartsWithIgnoringAsciiCase(line, "location:")) {
      // An empty Location names no address: a 307 or 308 with it is final.
      r.hasLocation = !kestin::TrimSpace(line.substr(9)).empty();
    } else if (StartsWithIgnoringAsciiCase(line, "content-encoding:")) {
      r.encoding = std::string(line.substr(17));
    }
    return n;
  } catch (const std::bad_alloc&) {
    r.outOfMemory = true;
    return 0;
  }
}

// Called by curl for each new TLS connection, to the server or to a proxy,
// before it loads any roots itself: with no CA file or path set on the handle
// it loads none, and the connection verifies against the shared store.
CURLcode CurlHandle::onTlsContext(CURL*, void* sslContext, void* self) noexcept {
  CurlHandle& h = *static_cast<CurlHandle*>(self);
  if (h.trust->Install(sslContext)) return CURLE_OK;
  h.request.rootsUnreadable = true;
  return CURLE_SSL_CACERT_BADFILE;
}

// Opens the socket as curl would, and keeps it for HeardSinceLastRequest().
curl_socket_t CurlHandle::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) noexcept {
  CurlHandle& h = *static_cast<CurlHandle*>(self);
  const curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  Socket kept{fd, false, {}};
  // `addr` is declared as a plain sockaddr, but curl's storage behind it holds
  // `addrlen` bytes.
  if (address->family == AF_INET6 && address->addrlen >= sizeof kept.Peer) {
    std::memcpy(&kept.Peer, &address->addr, sizeof kept.Peer);
  }
  try {
    h.sockets.push_back(kept);
  } catch (const std::bad_alloc&) {
    close(fd);
    h.request.outOfMemory = true;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CurlHandle::onCloseSocket(void* self, curl_socket_t fd) noexcept {
  std::erase_if(static_cast<CurlHandle*>(self)->sockets,
                [fd](const Socket& s) { return s.Fd == fd; });
  return close(fd);
}

// Called after onOpenSocket and before the connect, when the source address
// is still to be chosen.
int CurlHandle::onSocketOptions(void* self, curl_socket_t fd, curlsocktype) noexcept {
  CurlHandle& h = *static_cast<CurlHandle*>(self);
  if (!h.request.stableSource) return CURL_SOCKOPT_OK;
  for (Socket& s : h.sockets) {
    if (s.Fd == fd && s.Peer.sin6_family == AF_INET6) {
      preferPublicSource(fd);
      s.StableSource = true;
    }
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace tolva
