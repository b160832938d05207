// tolva/http.h: HTTP exchanges on libcurl, with the system's own policy on top.
// One HttpClient serves the whole process: main() makes it after InitHttp() and
// before any thread starts, and every exchange of every cycle goes through it.
// Get() and PostFormRequest() are safe to call from many threads at once.
//
// Each exchange has one overall time limit (10 s) from the call to the last
// byte of the body, redirects included. Redirects, proxy choice and trust are
// decided here, not by curl: curl is handed single requests. The status of the
// final answer is never examined; its decoded body is returned whole, up to a
// size cap, the caller's, beyond which the exchange fails.
//
// Connections are kept in a small pool of curl handles, handed out
// last-returned-first. A handle serves one exchange at a time and keeps its own
// connections, so sequential exchanges reuse one connection while overlapping
// ones use separate handles. The handles share their DNS cache and TLS sessions,
// never their connection cache, and every TLS connection verifies its peer
// against one set of roots, read once (see TrustStore). A handle left idle for
// longer than the idle limit is closed, with its connections, when the pool is
// next used, unless it was returned last: after a burst of overlapping
// exchanges the pool shrinks back to the one handle that sequential exchanges
// need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolva/error.h"
#include "tolva/form.h"
#include "tolva/proxy.h"

struct curl_slist;

namespace tolva {

class TrustStore;

// Once at start-up, before any thread exists: initialises libcurl and ignores
// SIGPIPE, which a peer closing a TLS connection mid-write would otherwise
// raise and end the process with. Fails when libcurl cannot be initialised.
Error InitHttp();

// Which address families an exchange may connect over. V6: a connection made
// without a proxy uses IPv6 only, so that an echo service sees this machine's
// IPv6 address; through a proxy the proxy's own connection decides.
enum class IpFamily { Any, V6 };

struct HttpSettings {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds Limit{10000};  // the whole exchange, redirects included
  std::string UserAgent;                   // empty: "tolva/<version> (<contact>)"
  // How long a pooled handle may wait unused before it is closed: two periods
  // of the schedule, past which servers have mostly closed its connections.
  Clock::duration IdleLimit = std::chrono::seconds(60);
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

  // GET `url`; the decoded body of the final answer, at most `maxBody` bytes.
  // Fails with a text that names what failed: the address, the proxy, the
  // connection, TLS, the time limit, the redirect policy (too many, without
  // Location, from https to http, to another scheme), the body (past the cap,
  // a compressed stream that does not decode or ends early), "out of memory",
  // or an option that libcurl refused.
  Result<std::string> Get(const std::string& url, size_t maxBody, IpFamily family = IpFamily::Any);
  // POST `form`, form-encoded; the decoded body of the final answer. Fails as
  // Get() does.
  Result<std::string> PostFormRequest(const std::string& url, const Form& form, size_t maxBody);

  // Handles made so far: what the pool had to open because every earlier
  // handle was busy.
  int HandlesMade() const { return handlesMade.load(); }
  // Handles in the pool now, waiting to be used.
  int IdleHandles() const;
  // How many times the trusted roots were read: at most 1 once a TLS
  // connection succeeded, whatever the number of handles.
  int TrustStoreLoads() const;

 private:
  struct Handle;
  struct Shared;
  struct SlistFree {
    void operator()(curl_slist* list) const;
  };
  using Slist = std::unique_ptr<curl_slist, SlistFree>;
  Result<std::string> exchange(const std::string& url, bool post, std::string body, size_t maxBody,
                               IpFamily family = IpFamily::Any);
  // The redirect policy over single requests, within the exchange's time limit.
  Result<std::string> redirectLoop(Handle& h, std::string url, bool post, std::string body,
                                   size_t maxBody, IpFamily family);
  // What an address means to the exchange: its parts, and the proxy to go through.
  struct Route {
    Target Where;
    ProxyChoice Proxy;
  };
  // The route to `url`: parsed and chosen once, then kept for the addresses
  // used most recently, since a daemon asks for the same few over and over.
  // Fails for an address that curl cannot read or with another scheme.
  Result<Route> route(const std::string& url);
  // One request on `h`, within `left`; the answer stays in the handle.
  Error request(Handle& h, const std::string& url, const Route& route, bool post,
                const std::string& body, size_t maxBody, std::chrono::milliseconds left,
                IpFamily family);
  Result<std::unique_ptr<Handle>> acquire();
  void release(std::unique_ptr<Handle> handle);
  // Moves the idle handles past the idle limit out of the pool into `stale`,
  // to be closed once the pool's lock is let go. Called with the lock held.
  void takeStale(std::vector<std::unique_ptr<Handle>>& stale);
  // Closes them, and gives the pages they leave free back to the system.
  static void closeStale(std::vector<std::unique_ptr<Handle>>& stale);
  HttpSettings::Clock::time_point now() const;

  HttpSettings settings;
  std::vector<std::pair<std::string, std::string>> proxyEnv;  // the variables SelectProxy reads
  std::unique_ptr<TrustStore> trust;  // from SSL_CERT_FILE, SSL_CERT_DIR or libcurl's defaults
  std::unique_ptr<Shared> shared;     // the curl share handle and its locks
  Slist getHeaders, postHeaders, proxyHeaders;  // made once, shared by every handle
  mutable std::mutex poolMutex;                 // guards idle
  std::vector<std::unique_ptr<Handle>> idle;    // last returned at the back
  std::atomic<int> handlesMade{0};
  std::mutex routeMutex;                              // guards routes
  std::vector<std::pair<std::string, Route>> routes;  // by address, the latest at the back
};

}  // namespace tolva
