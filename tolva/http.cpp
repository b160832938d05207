#include "tolva/http.h"

#include <curl/curl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>

#include "kestin/trim.h"
#include "tolva/address.h"
#include "tolva/ascii.h"
#include "tolva/body_decoder.h"
#include "tolva/curl_option.h"
#include "tolva/settings.h"
#include "tolva/trust_store.h"

namespace tolva {
namespace {

constexpr int maxRequests = 10;  // per exchange, the first one included
constexpr size_t idleHandlesKept = 8;
constexpr size_t routesKept = 8;  // the echo service, two API calls, and room for redirects

const char* const proxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                      "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

// One part of a parsed address, or null when curl has none.
CurlText urlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

// The parts of `url` that proxy choice and the redirect policy read; fails for
// anything curl cannot read and for schemes other than http and https.
Result<Target> parseTarget(const std::string& url) {
  const std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return {{}, Error::Fail("out of memory")};
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {{}, Error::Fail("malformed address")};
  }
  const CurlText scheme = urlPart(u.get(), CURLUPART_SCHEME);
  const CurlText host = urlPart(u.get(), CURLUPART_HOST);
  const CurlText port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {{}, Error::Fail("malformed address")};
  if (std::strcmp(scheme.get(), "http") != 0 && std::strcmp(scheme.get(), "https") != 0) {
    return {{}, Error::Fail(std::string("unsupported scheme ") + scheme.get())};
  }
  Target target{scheme.get(), std::string(UnbracketedHost(host.get())), 0};
  const std::string_view digits(port.get());
  if (std::from_chars(digits.data(), digits.data() + digits.size(), target.Port).ec !=
      std::errc()) {
    return {{}, Error::Fail("malformed address")};
  }
  return {std::move(target), {}};
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Error InitHttp() {
  const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Error::Fail(std::string("cannot initialise libcurl: ") + curl_easy_strerror(rc));
  }
  signal(SIGPIPE, SIG_IGN);
  return {};
}

void HttpClient::SlistFree::operator()(curl_slist* list) const { curl_slist_free_all(list); }

// The share handle: DNS cache and TLS sessions, one lock for each kind of data.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  Error setupError;  // why the share handle is unusable, if it is
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (share == nullptr) {
      setupError = Error::Fail("cannot make a curl share handle");
      return;
    }
    const std::pair<CURLSHoption, const char*> failed[] = {
        {CURLSHOPT_LOCKFUNC, "LOCKFUNC"},       {CURLSHOPT_UNLOCKFUNC, "UNLOCKFUNC"},
        {CURLSHOPT_USERDATA, "USERDATA"},       {CURLSHOPT_SHARE, "SHARE DNS"},
        {CURLSHOPT_SHARE, "SHARE SSL_SESSION"},
    };
    const CURLSHcode codes[] = {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock),
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock),
        curl_share_setopt(share, CURLSHOPT_USERDATA, this),
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
    };
    for (size_t i = 0; i < std::size(codes); ++i) {
      if (codes[i] != CURLSHE_OK) {
        setupError = Error::Fail(std::string("libcurl refused share option CURLSHOPT_") +
                                 failed[i].second + ": " + curl_share_strerror(codes[i]));
        return;
      }
    }
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  // Called by curl's C code: nothing may throw out of them.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    const auto i = static_cast<size_t>(data);
    if (i < CURL_LOCK_DATA_LAST) static_cast<Shared*>(self)->locks[i].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept {
    const auto i = static_cast<size_t>(data);
    if (i < CURL_LOCK_DATA_LAST) static_cast<Shared*>(self)->locks[i].unlock();
  }
};

// One curl handle with what a single request needs beside it.
struct HttpClient::Handle {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;  // drives the transfers of `curl` and keeps its connections
  BodyDecoder decoder;
  size_t maxBody = 0;
  bool bodyStarted = false;
  bool outOfMemory = false;         // a callback could not allocate
  std::string encoding;             // Content-Encoding of the latest header block
  bool hasLocation = false;         // the latest header block carried a Location
  bool rootsUnreadable = false;     // a new TLS connection found no roots to verify with
  CURLMcode multiError = CURLM_OK;  // the multi handle failed the transfer
  char errorText[CURL_ERROR_SIZE] = {};
  TrustStore* trust = nullptr;
  HttpSettings::Clock::time_point idleSince;  // when it last went back to the pool
  // Every socket curl opened for this handle and has not closed yet: its
  // connections, to servers and proxies.
  std::vector<curl_socket_t> sockets;

  Handle() : curl(curl_easy_init()), multi(curl_multi_init()) {}
  ~Handle() {
    // The connections live in the multi handle, and go with it.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // Runs the transfer set up on `curl` to its end, as curl_easy_perform does
  // (which also keeps a multi handle, and the connections, per easy handle),
  // but without also polling curl's wake-up socket at each step: a steady
  // exchange then costs one system call less.
  CURLcode perform() {
    const CURLMcode added = curl_multi_add_handle(multi, curl);
    if (added != CURLM_OK) return multiFailed(added);
    int running = 1;
    CURLMcode mc = CURLM_OK;
    for (;;) {
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      // At most a second at a time, as curl_easy_perform waits; the
      // transfer's own time limit is curl's to keep.
      mc = curl_multi_wait(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    CURLcode rc = mc == CURLM_OK ? CURLE_OK : multiFailed(mc);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == curl && rc == CURLE_OK) {
        rc = m->data.result;
      }
    }
    curl_multi_remove_handle(multi, curl);
    return rc;
  }

  // Whether anything came on one of its connections while it waited in the
  // pool: bytes or the peer's close. Nothing is due on an idle connection, so
  // such bytes (an answer to no request, a 408 before the server closes) would
  // otherwise be read as the answer to the next request sent on it; curl's own
  // check before reuse does not look for them.
  bool heardWhileIdle() const {
    for (const curl_socket_t fd : sockets) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 0) return true;  // readable, closed, or in error
    }
    return false;
  }

  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) noexcept {
    Handle& h = *static_cast<Handle*>(self);
    const curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    try {
      h.sockets.push_back(fd);
    } catch (const std::bad_alloc&) {
      close(fd);
      h.outOfMemory = true;
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int onCloseSocket(void* self, curl_socket_t fd) noexcept {
    std::erase(static_cast<Handle*>(self)->sockets, fd);
    return close(fd);
  }

  CURLcode multiFailed(CURLMcode mc) {
    multiError = mc;
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }

  void reset(size_t cap) {
    maxBody = cap;
    bodyStarted = false;
    outOfMemory = false;
    encoding.clear();
    hasLocation = false;
    rootsUnreadable = false;
    multiError = CURLM_OK;
    errorText[0] = '\0';
    decoder.Start("", cap);
  }

  // The callbacks run inside curl's C code, so nothing may be thrown out of
  // them: a failure to allocate ends the transfer like any refused write.
  static size_t onBody(char* data, size_t, size_t n, void* self) noexcept {
    Handle& h = *static_cast<Handle*>(self);
    try {
      if (!h.bodyStarted) {
        h.decoder.Start(h.encoding, h.maxBody);
        h.bodyStarted = true;
      }
      // Returning less than given makes curl end the transfer with a write error.
      return h.decoder.Feed(std::string_view(data, n)) ? n : 0;
    } catch (const std::bad_alloc&) {
      h.outOfMemory = true;
      return 0;
    }
  }

  static size_t onHeader(char* data, size_t, size_t n, void* self) noexcept {
    Handle& h = *static_cast<Handle*>(self);
    try {
      const std::string_view line(data, n);
      if (line.starts_with("HTTP/")) {
        // A new answer (after a 1xx, say) starts afresh.
        h.hasLocation = false;
        h.encoding.clear();
      } else if (StartsWithIgnoringAsciiCase(line, "location:")) {
        // An empty Location names no address: a 307 or 308 with it is final.
        h.hasLocation = !kestin::TrimSpace(line.substr(9)).empty();
      } else if (StartsWithIgnoringAsciiCase(line, "content-encoding:")) {
        h.encoding = std::string(line.substr(17));
      }
      return n;
    } catch (const std::bad_alloc&) {
      h.outOfMemory = true;
      return 0;
    }
  }

  // Called by curl for each new TLS connection, to the server or to a proxy,
  // before it loads any roots itself: with no CA file or path set on the
  // handle it loads none, and the connection verifies against the shared store.
  static CURLcode onTlsContext(CURL*, void* sslContext, void* self) noexcept {
    Handle& h = *static_cast<Handle*>(self);
    if (h.trust->Install(static_cast<SSL_CTX*>(sslContext))) return CURLE_OK;
    h.rootsUnreadable = true;
    return CURLE_SSL_CACERT_BADFILE;
  }

  // Why the latest transfer failed.
  Error failure(CURLcode rc) const {
    if (outOfMemory || multiError == CURLM_OUT_OF_MEMORY) return Error::Fail("out of memory");
    if (multiError != CURLM_OK) return Error::Fail(curl_multi_strerror(multiError));
    if (rootsUnreadable) {
      return Error::Fail(trust->File().empty()
                             ? "cannot read the trusted roots"
                             : "cannot read the trusted roots from " + trust->File());
    }
    if (!decoder.Failure().empty()) return Error::Fail(decoder.Failure());
    return Error::Fail(std::string(curl_easy_strerror(rc)) +
                       (errorText[0] != '\0' ? std::string(": ") + errorText : ""));
  }
};

HttpClient::HttpClient(const EnvLookup& env, HttpSettings s)
    : settings(std::move(s)), shared(std::make_unique<Shared>()) {
  if (settings.UserAgent.empty()) {
    settings.UserAgent = std::string("tolva/") + Version + " (" + BannerEmail + ")";
  }
  // The roots libcurl would read: SSL_CERT_FILE and SSL_CERT_DIR where set,
  // libcurl's built-in bundle and directory otherwise.
  std::string caFile = env("SSL_CERT_FILE").value_or("");
  std::string caDir = env("SSL_CERT_DIR").value_or("");
  if (caFile.empty() || caDir.empty()) {
    if (CURL* probe = curl_easy_init()) {
      char* builtIn = nullptr;
      if (caFile.empty() && curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtIn) == CURLE_OK &&
          builtIn != nullptr) {
        caFile = builtIn;
      }
      builtIn = nullptr;
      if (caDir.empty() && curl_easy_getinfo(probe, CURLINFO_CAPATH, &builtIn) == CURLE_OK &&
          builtIn != nullptr) {
        caDir = builtIn;
      }
      curl_easy_cleanup(probe);
    }
  }
  trust = std::make_unique<TrustStore>(std::move(caFile), std::move(caDir));
  idle.reserve(idleHandlesKept);  // so that returning a handle never allocates
  for (const char* name : proxyVariables) {
    if (std::optional<std::string> v = env(name)) proxyEnv.emplace_back(name, *v);
  }
  // Only the headers the exchange needs: curl's own Accept, Expect and
  // Proxy-Connection are taken out. Server and proxy get separate lists, so
  // that a CONNECT carries none of the request's headers.
  const auto list = [](std::initializer_list<const char*> lines) {
    curl_slist* head = nullptr;
    for (const char* line : lines) {
      curl_slist* longer = curl_slist_append(head, line);
      if (longer == nullptr) {
        curl_slist_free_all(head);
        return Slist();
      }
      head = longer;
    }
    return Slist(head);
  };
  getHeaders = list({"Accept:", "Expect:"});
  postHeaders = list({"Content-Type: application/x-www-form-urlencoded", "Accept:", "Expect:"});
  proxyHeaders = list({"Proxy-Connection:"});
}

HttpClient::~HttpClient() {
  idle.clear();  // every handle goes before the share handle they use
}

HttpSettings::Clock::time_point HttpClient::now() const {
  return settings.Now ? settings.Now() : HttpSettings::Clock::now();
}

void HttpClient::takeStale(std::vector<std::unique_ptr<Handle>>& stale) {
  // The oldest are at the front; the one returned last is never past the limit
  // when it is returned, and is never left idle when it is taken.
  const HttpSettings::Clock::time_point at = now();
  size_t n = 0;
  while (n < idle.size() && at - idle[n]->idleSince > settings.IdleLimit) ++n;
  if (n == 0) return;
  try {
    stale.reserve(n);
  } catch (const std::bad_alloc&) {
    return;  // they go on a later call
  }
  for (size_t i = 0; i < n; ++i) stale.push_back(std::move(idle[i]));
  idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n));
}

int HttpClient::IdleHandles() const {
  std::lock_guard<std::mutex> lock(poolMutex);
  return static_cast<int>(idle.size());
}

int HttpClient::TrustStoreLoads() const { return trust->Loads(); }

Result<std::unique_ptr<HttpClient::Handle>> HttpClient::acquire() {
  std::unique_ptr<Handle> reused;
  // Each turn takes a handle out of the pool, so the loop ends once the pool is
  // empty, however many of them heard something while they waited.
  for (size_t turn = 0; turn <= idleHandlesKept && !reused; ++turn) {
    std::vector<std::unique_ptr<Handle>> stale;  // closed after the lock is let go
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      if (idle.empty()) break;
      reused = std::move(idle.back());
      idle.pop_back();
      takeStale(stale);
    }
    if (reused->heardWhileIdle()) {
      // It goes with its connections, and the exchange takes another handle.
      reused.reset();
      malloc_trim(0);
    }
    closeStale(stale);
  }
  if (reused) return {std::move(reused), {}};
  if (shared->setupError) return {nullptr, shared->setupError};
  if (!getHeaders || !postHeaders || !proxyHeaders) {
    return {nullptr, Error::Fail("out of memory")};
  }
  auto h = std::make_unique<Handle>();
  if (h->curl == nullptr || h->multi == nullptr) {
    return {nullptr, Error::Fail("cannot make an HTTP handle")};
  }
  h->trust = trust.get();
  ++handlesMade;
  CURL* c = h->curl;
  Error err = SetCurlOptions(
      c, CURLOPT_SHARE, shared->share, CURLOPT_NOSIGNAL, 1L, CURLOPT_ERRORBUFFER, h->errorText,
      CURLOPT_WRITEFUNCTION, &Handle::onBody, CURLOPT_WRITEDATA, h.get(), CURLOPT_HEADERFUNCTION,
      &Handle::onHeader, CURLOPT_HEADERDATA, h.get(), CURLOPT_FOLLOWLOCATION, 0L,
      CURLOPT_PROTOCOLS_STR, "http,https", CURLOPT_USERAGENT, settings.UserAgent.c_str(),
      // Ask for gzip, but decode it here (see BodyDecoder).
      CURLOPT_ACCEPT_ENCODING, "gzip", CURLOPT_HTTP_CONTENT_DECODING, 0L, CURLOPT_SSL_VERIFYPEER,
      1L, CURLOPT_SSL_VERIFYHOST, 2L, CURLOPT_PROXY_SSL_VERIFYPEER, 1L,
      CURLOPT_PROXY_SSL_VERIFYHOST, 2L,
      // No roots of curl's own: each TLS context gets the shared store, for
      // the server and for a proxy alike.
      CURLOPT_CAINFO, nullptr, CURLOPT_CAPATH, nullptr, CURLOPT_PROXY_CAINFO, nullptr,
      CURLOPT_PROXY_CAPATH, nullptr, CURLOPT_SSL_CTX_FUNCTION, &Handle::onTlsContext,
      CURLOPT_SSL_CTX_DATA, h.get(),
      // curl keeps the store it verified with for the handle's later
      // connections, and so sets its flags only once per handle.
      CURLOPT_CA_CACHE_TIMEOUT, -1L, CURLOPT_TCP_KEEPALIVE, 1L,
      // A name lookup that hangs must not hold the exchange past its time
      // limit: curl leaves its resolver thread to finish on its own instead of
      // waiting.
      CURLOPT_QUICK_EXIT, 1L, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE, CURLOPT_PROXYHEADER,
      proxyHeaders.get(), CURLOPT_OPENSOCKETFUNCTION, &Handle::onOpenSocket, CURLOPT_OPENSOCKETDATA,
      h.get(), CURLOPT_CLOSESOCKETFUNCTION, &Handle::onCloseSocket, CURLOPT_CLOSESOCKETDATA,
      h.get());
  if (err) return {nullptr, std::move(err)};
  return {std::move(h), {}};
}

void HttpClient::release(std::unique_ptr<Handle> handle) {
  // What the exchange left in the handle goes now, not when the handle is next
  // used: a large answer's buffers would otherwise stay for as long as the
  // handle waits in the pool.
  handle->decoder.Start("", 0);
  handle->decoder.Body().shrink_to_fit();
  if (SetCurlOptions(handle->curl, CURLOPT_POSTFIELDS, nullptr)) return;  // drop a handle in doubt
  std::vector<std::unique_ptr<Handle>> stale;  // closed after the lock is let go
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    takeStale(stale);
    handle->idleSince = now();
    if (idle.size() < idleHandlesKept) idle.push_back(std::move(handle));
  }
  closeStale(stale);
}

void HttpClient::closeStale(std::vector<std::unique_ptr<Handle>>& stale) {
  if (stale.empty()) return;
  stale.clear();
  // What they held (connection buffers, TLS state) lies scattered through the
  // heap among blocks still in use, so freeing it alone returns few pages;
  // without this the footprint of a burst would stay.
  malloc_trim(0);
}

Result<std::string> HttpClient::Get(const std::string& url, size_t maxBody) {
  return exchange(url, false, {}, maxBody);
}

Result<std::string> HttpClient::PostFormRequest(const std::string& url, const Form& form,
                                                size_t maxBody) {
  try {
    return exchange(url, true, EncodeForm(form), maxBody);
  } catch (const std::bad_alloc&) {
    return {{}, Error::Fail("out of memory")};
  }
}

Result<std::string> HttpClient::exchange(const std::string& url, bool post, std::string body,
                                         size_t maxBody) {
  Result<std::unique_ptr<Handle>> handle = acquire();
  if (handle.Err) return {{}, std::move(handle.Err)};
  // An allocation that fails fails this exchange like any other error; the
  // handle, whatever state it was left in, is not reused.
  try {
    Result<std::string> out = redirectLoop(*handle.Value, url, post, std::move(body), maxBody);
    release(std::move(handle.Value));
    return out;
  } catch (const std::bad_alloc&) {
    return {{}, Error::Fail("out of memory")};
  }
}

Result<HttpClient::Route> HttpClient::route(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(routeMutex);
    for (const auto& [known, r] : routes) {
      if (known == url) return {r, {}};
    }
  }
  Result<Target> target = parseTarget(url);
  if (target.Err) return {{}, std::move(target.Err)};
  // The proxy variables were read once, when the client was made, so the
  // choice for an address never changes.
  const EnvLookup env = [this](const char* name) -> std::optional<std::string> {
    for (const auto& [key, value] : proxyEnv) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  Route r{std::move(target.Value), {}};
  r.Proxy = SelectProxy(r.Where, env);
  std::lock_guard<std::mutex> lock(routeMutex);
  if (routes.size() >= routesKept) routes.erase(routes.begin());
  routes.emplace_back(url, r);
  return {std::move(r), {}};
}

Error HttpClient::request(Handle& h, const std::string& url, const Route& route, bool post,
                          const std::string& body, size_t maxBody, std::chrono::milliseconds left) {
  const ProxyChoice& proxy = route.Proxy;
  if (proxy.Decision == ProxyChoice::Kind::Refused) {
    return Error::Fail("proxy from HTTP_PROXY refused while REQUEST_METHOD is set");
  }
  CURL* c = h.curl;
  // An explicit proxy (or "" for none) and an empty no-proxy list keep curl
  // from reading the proxy variables itself.
  Error err =
      SetCurlOptions(c, CURLOPT_URL, url.c_str(), CURLOPT_PROXY,
                     proxy.Decision == ProxyChoice::Kind::Proxy ? proxy.Url.c_str() : "",
                     CURLOPT_NOPROXY, "", CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  if (!err && post) {
    err = SetCurlOptions(c, CURLOPT_POST, 1L, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()), CURLOPT_POSTFIELDS, body.c_str(),
                         CURLOPT_HTTPHEADER, postHeaders.get());
  } else if (!err) {
    err = SetCurlOptions(c, CURLOPT_HTTPGET, 1L, CURLOPT_HTTPHEADER, getHeaders.get());
  }
  if (err) return err;
  h.reset(maxBody);
  const CURLcode rc = h.perform();
  if (rc != CURLE_OK || h.outOfMemory || !h.decoder.Finish()) return h.failure(rc);
  return {};
}

Result<std::string> HttpClient::redirectLoop(Handle& h, std::string url, bool post,
                                             std::string body, size_t maxBody) {
  const auto deadline = std::chrono::steady_clock::now() + settings.Limit;
  bool secure = false;  // the previous request went over https
  for (int request = 1;; ++request) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {{}, Error::Fail("time limit reached")};
    Result<Route> target = route(url);
    if (target.Err) return {{}, std::move(target.Err)};
    // A redirect from https to plain http would send the form (the token
    // with it) in clear text, or let anyone on the path choose the answer.
    if (secure && target.Value.Where.Scheme == "http") {
      return {{}, Error::Fail("redirect from https to http refused")};
    }
    secure = target.Value.Where.Scheme == "https";
    if (Error err = this->request(h, url, target.Value, post, body, maxBody, left)) {
      return {{}, std::move(err)};
    }

    long status = 0;
    curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
    if (!isRedirect(status)) return {std::move(h.decoder.Body()), {}};
    const bool keepsMethod = status == 307 || status == 308;
    if (!h.hasLocation) {
      // A 307 or 308 without Location is the final answer.
      if (keepsMethod) return {std::move(h.decoder.Body()), {}};
      return {{}, Error::Fail("redirect without Location")};
    }
    char* next = nullptr;
    curl_easy_getinfo(h.curl, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return {{}, Error::Fail("redirect to an unreadable Location")};
    if (request >= maxRequests) return {{}, Error::Fail("too many redirects")};
    url = next;
    if (!keepsMethod) {
      post = false;
      body.clear();
    }
  }
}

}  // namespace tolva
