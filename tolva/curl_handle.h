// tolva/curl_handle.h: one curl handle, with the callbacks that gather what a
// request brings; used by the HTTP layer alone.
// A CurlHandle serves one request at a time, on one thread. It keeps the
// connections its requests made, to servers and proxies, for its later
// requests, and closes them when it is destroyed.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tolva/body_decoder.h"
#include "tolva/error.h"

namespace tolva {

class TrustStore;

// What every handle of one client is made with; it outlives the handles.
struct HandleSetup {
  CURLSH* Share = nullptr;      // the DNS cache and TLS sessions (see CurlShare)
  TrustStore* Trust = nullptr;  // the roots that every TLS peer is verified against
  const char* UserAgent = "";
  curl_slist* ProxyHeaders = nullptr;  // the headers of a CONNECT
};

class CurlHandle {
 public:
  // A handle with the options that every request shares: no redirects of
  // curl's own, http and https only, gzip asked for but not decoded by curl,
  // peers verified against the shared roots. Fails when no handle can be made
  // or libcurl refuses an option (named in the text).
  static Result<std::unique_ptr<CurlHandle>> Make(const HandleSetup& setup);
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  // Where a request's own options (address, method, proxy, time limit) go.
  CURL* Curl() const { return curl; }
  // Runs the request set on Curl() to the end of its answer, whose decoded
  // body may hold at most `maxBody` bytes. With `stableSource`, each IPv6
  // connection it opens asks the kernel for a public, non-temporary source
  // address (RFC 5014), where the kernel knows the option. Fails with "out of memory", with
  // why the trusted roots could not be read, with why the body failed (past
  // the cap, a compressed stream that does not decode or ends early), or with
  // libcurl's reason.
  Error Perform(size_t maxBody, bool stableSource);

  // Of the latest answer: its HTTP status, whether it named a Location, the
  // address that Location names (null when it cannot be read), and its
  // decoded body.
  long Status() const;
  bool HasLocation() const { return request.hasLocation; }
  const char* RedirectUrl() const;
  std::string& Body() { return decoder.Body(); }

  // Lets go of what the latest request left (its body's memory, the form it
  // posted), before the handle waits unused. Fails when libcurl refuses,
  // and the handle is then in doubt.
  Error Clear();
  // Whether anything came on its connections since its latest request ended:
  // bytes, or a peer's close.
  bool HeardSinceLastRequest() const;
  // Whether every connection opened with `stableSource` still has the source
  // address that the kernel would choose for its peer now, with the same
  // preference: false once that address is deprecated beside a preferred one,
  // removed, or another one is preferred.
  bool StableSourcesCurrent() const;

 private:
  CurlHandle();

  // What one request gathers through the callbacks, made afresh for each.
  struct RequestState {
    size_t maxBody = 0;
    bool bodyStarted = false;
    bool outOfMemory = false;              // a callback could not allocate
    std::string encoding;                  // Content-Encoding of the latest header block
    bool hasLocation = false;              // the latest header block carried a Location
    bool rootsUnreadable = false;          // a new TLS connection found no roots to verify with
    bool stableSource = false;             // new IPv6 connections prefer the public source
    char errorText[CURL_ERROR_SIZE] = {};  // curl's own words on a failure
  };

  Error failure(CURLcode rc) const;
  static size_t onBody(char* data, size_t, size_t n, void* self) noexcept;
  static size_t onHeader(char* data, size_t, size_t n, void* self) noexcept;
  static CURLcode onTlsContext(CURL*, void* sslContext, void* self) noexcept;
  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) noexcept;
  static int onCloseSocket(void* self, curl_socket_t fd) noexcept;
  static int onSocketOptions(void* self, curl_socket_t fd, curlsocktype) noexcept;

  // One socket curl opened and has not closed yet.
  struct Socket {
    curl_socket_t Fd;
    bool StableSource;  // opened for a request with `stableSource`, over IPv6
    sockaddr_in6 Peer;  // where it connects, for a stable-source one
  };

  CURL* curl = nullptr;
  TrustStore* trust = nullptr;
  RequestState request;
  BodyDecoder decoder;
  // Every socket curl opened for this handle and has not closed yet: its
  // connections, to servers and proxies.
  std::vector<Socket> sockets;
};

}  // namespace tolva
