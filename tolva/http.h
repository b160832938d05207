// tolva/http.h: HTTP exchanges, GET and form POST, with the system's own policy
// on redirects, proxies and trust.
// One HttpClient serves the whole process: main() makes it after InitHttp() and
// before any thread starts, and every exchange of every cycle goes through it.
// Get() and PostFormRequest() are safe to call from many threads at once; each
// call is one exchange, and keeps nothing of its own once it returns.
//
// An exchange has one overall time limit (10 s) from the call to the last byte
// of the body, redirects included. Redirects are followed by the rules of the
// statuses 301, 302, 303 (the method becomes GET), 307 and 308 (the method and
// body stay), at most 10 requests in all, never from https to plain http. The
// proxy comes from the variables the client was made with; https peers, a
// proxy's included, are verified against the system's roots or the ones that
// SSL_CERT_FILE and SSL_CERT_DIR name. The status of the final answer is never
// examined: its decoded body is returned whole, up to the caller's cap.
//
// Connections are kept for later exchanges, across cycles: sequential
// exchanges reuse one connection, overlapping ones use separate connections,
// and a connection that waited unused for longer than the idle limit is
// closed, but for the one that sequential exchanges need. A connection on
// which anything arrived while it waited (bytes, or the peer's close) is never
// used again.
//
// libcurl must be built with the TLS library that the build chose (TOLVA_TLS:
// OpenSSL, or mbedTLS for the router builds): the client hands each TLS
// connection that library's store of the roots, read once for the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tolva/error.h"
#include "tolva/form.h"
#include "tolva/ip_family.h"
#include "tolva/proxy.h"
#include "tolva/schedule_period.h"

namespace tolva {

class CurlHandle;

// Once at start-up, before any thread exists: initialises libcurl and ignores
// SIGPIPE, which a peer closing a TLS connection mid-write would otherwise
// raise and end the process with. Fails when libcurl cannot be initialised.
Error InitHttp();

struct HttpSettings {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds Limit{10000};  // the whole exchange, redirects included
  std::string UserAgent;                   // empty: "tolva/<version> (<contact>)"
  // How long a kept connection may wait unused before it is closed.
  Clock::duration IdleLimit = tolva::IdleLimit;
  std::function<Clock::time_point()> Now = nullptr;  // the steady clock
};

class HttpClient {
 public:
  // Reads the proxy and trust variables from `env` once, here: main() passes
  // ProcessEnvironment(), tests a map of their own.
  explicit HttpClient(const EnvLookup& env, HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url`, for the echo service of `family`; the decoded body of the
  // final answer, at most `maxBody` bytes. For a family whose echo goes over
  // IPv6 (FamilyTraits::EchoOverIpv6) a direct connection is IPv6 only (a
  // host without an IPv6 address fails), never one made otherwise, from the
  // public source address, and never one whose source the kernel would no
  // longer choose; a proxy is reached the usual dual-stack way. For the
  // other family any connection serves.
  // Fails with a text that names what failed: the address, the proxy, the
  // connection, TLS, the time limit, the redirect policy (too many, without
  // Location, from https to http, to another scheme), the body (past the cap,
  // a compressed stream that does not decode or ends early), "out of memory",
  // or an option that libcurl refused.
  Result<std::string> Get(const std::string& url, size_t maxBody, IpFamily family);
  // POST `form`, form-encoded; the decoded body of the final answer. Fails as
  // Get() does.
  Result<std::string> PostFormRequest(const std::string& url, const Form& form, size_t maxBody);

  // Handles made so far: a handle holds the connections of one exchange at a
  // time, so this counts how many exchanges ever overlapped, plus the handles
  // made anew after one was closed.
  int HandlesMade() const;
  // Handles kept now, waiting to be used.
  int IdleHandles() const;
  // How many times the trusted roots were read: at most 1 once a TLS
  // connection succeeded, whatever the number of handles.
  int TrustStoreLoads() const;

 private:
  struct Request;
  struct State;
  Result<std::string> exchange(const std::string& url, Request request);
  Result<std::string> redirectLoop(CurlHandle& h, std::string url, Request request);
  Error send(CurlHandle& h, const std::string& url, const Target& target, const Request& request,
             std::chrono::milliseconds left);

  HttpSettings settings;
  std::unique_ptr<State> state;
};

}  // namespace tolva
