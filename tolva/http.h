// tolva/http.h: HTTP exchanges on libcurl, with the system's own policy on top.
// One HttpClient serves the whole process: main() makes it after InitHttp() and
// before any thread starts, and every exchange of every cycle goes through it.
// Get() and PostForm() are safe to call from many threads at once.
//
// Each exchange has one overall time limit (10 s) from the call to the last
// byte of the body, redirects included. Redirects, proxy choice and trust are
// decided here, not by curl: curl is handed single requests. The status of the
// final answer is never examined; its decoded body is returned whole, up to a
// size cap beyond which the exchange fails.
//
// Connections are kept in a small pool of curl handles, handed out
// last-returned-first. A handle serves one exchange at a time and keeps its own
// connections, so sequential exchanges reuse one connection while overlapping
// ones use separate handles. The handles share their DNS cache and TLS sessions,
// never their connection cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolva/error.h"
#include "tolva/form.h"
#include "tolva/proxy.h"

namespace tolva {

// Once at start-up, before any thread exists: initialises libcurl and ignores
// SIGPIPE, which a peer closing a TLS connection mid-write would otherwise
// raise and end the process with.
void InitHttp();

inline constexpr size_t EchoBodyLimit = 64 * 1024;
inline constexpr size_t ApiBodyLimit = 32 * 1024 * 1024;

struct HttpSettings {
  std::chrono::milliseconds Limit{10000};  // the whole exchange, redirects included
  std::string UserAgent;                   // empty: "tolva/<version> (<contact>)"
};

class HttpClient {
 public:
  // Reads the proxy and trust variables from `env` once, here.
  explicit HttpClient(const EnvLookup& env = ProcessEnvironment(), HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url`; the decoded body of the final answer, at most `maxBody` bytes.
  Result<std::string> Get(const std::string& url, size_t maxBody = EchoBodyLimit);
  // POST `form`, form-encoded; the decoded body of the final answer.
  Result<std::string> PostForm(const std::string& url, const Form& form,
                               size_t maxBody = ApiBodyLimit);

  // Handles made so far: what the pool had to open because every earlier
  // handle was busy.
  int HandlesMade() const { return handlesMade.load(); }

 private:
  struct Handle;
  struct Shared;
  Result<std::string> exchange(std::string url, bool post, std::string body, size_t maxBody);
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> handle);

  HttpSettings settings;
  std::string caFile, caDir;                                  // from SSL_CERT_FILE, SSL_CERT_DIR
  std::vector<std::pair<std::string, std::string>> proxyEnv;  // the variables SelectProxy reads
  std::unique_ptr<Shared> shared;                             // the curl share handle and its locks
  std::mutex poolMutex;                                       // guards idle
  std::vector<std::unique_ptr<Handle>> idle;                  // last returned at the back
  std::atomic<int> handlesMade{0};
};

// Posts `form` to `url` with `http`; the whole answer body, whatever its status.
Result<std::string> PostFormRequest(HttpClient& http, const std::string& url, const Form& form);

}  // namespace tolva
