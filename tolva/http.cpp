#include "tolva/http.h"

#include <curl/curl.h>
#include <signal.h>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "tolva/curl_handle.h"
#include "tolva/curl_option.h"
#include "tolva/curl_share.h"
#include "tolva/handle_pool.h"
#include "tolva/out_of_memory.h"
#include "tolva/settings.h"
#include "tolva/trust_store.h"
#include "tolva/url_parts.h"

namespace tolva {
namespace {

constexpr int maxRequests = 10;  // per exchange, the first one included

const char* const proxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                      "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// A header list with `lines`; null when memory ran out.
Slist headerList(std::initializer_list<const char*> lines) {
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
}

// The roots libcurl would read: SSL_CERT_FILE and SSL_CERT_DIR where set,
// libcurl's built-in bundle and directory otherwise.
TrustStore trustStoreFor(const EnvLookup& env) {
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
  return TrustStore(std::move(caFile), std::move(caDir));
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

// What one call asks for; redirects change the method and body as they say.
struct HttpClient::Request {
  bool Post = false;
  std::string Body;
  size_t MaxBody = 0;
  IpFamily Family = IpFamily::V4;  // for a POST: any connection
};

// What every exchange of the client shares. The pool comes last, so that its
// handles are closed before what they were made with.
struct HttpClient::State {
  std::vector<std::pair<std::string, std::string>> proxyEnv;  // what SelectProxy reads
  TrustStore trust;
  CurlShare share;
  // Only the headers the exchange needs: curl's own Accept, Expect and
  // Proxy-Connection are taken out. Server and proxy get separate lists, so
  // that a CONNECT carries none of the request's headers.
  Slist getHeaders = headerList({"Accept:", "Expect:"});
  Slist postHeaders =
      headerList({"Content-Type: application/x-www-form-urlencoded", "Accept:", "Expect:"});
  Slist proxyHeaders = headerList({"Proxy-Connection:"});
  Error setupError;  // why no exchange can run, if none can
  HandlePool pool;

  State(const EnvLookup& env, const HttpSettings& settings)
      : trust(trustStoreFor(env)),
        pool(
            {share.Get(), &trust, settings.UserAgent.c_str(), proxyHeaders.get()},
            settings.IdleLimit,
            settings.Now ? settings.Now : [] { return HandlePool::Clock::now(); }) {
    for (const char* name : proxyVariables) {
      if (std::optional<std::string> v = env(name)) proxyEnv.emplace_back(name, *v);
    }
    setupError = share.SetupError();
    if (!setupError && (!getHeaders || !postHeaders || !proxyHeaders)) {
      setupError = Error::Fail("out of memory");
    }
  }

  // The variables were read once, when the client was made, so the proxy for
  // an address never changes.
  ProxyChoice proxyFor(const Target& target) const {
    const EnvLookup env = [this](const char* name) -> std::optional<std::string> {
      for (const auto& [key, value] : proxyEnv) {
        if (key == name) return value;
      }
      return std::nullopt;
    };
    return SelectProxy(target, env);
  }
};

HttpClient::HttpClient(const EnvLookup& env, HttpSettings s) : settings(std::move(s)) {
  if (settings.UserAgent.empty()) {
    settings.UserAgent = std::string("tolva/") + Version + " (" + BannerEmail + ")";
  }
  state = std::make_unique<State>(env, settings);
}

HttpClient::~HttpClient() = default;

int HttpClient::HandlesMade() const { return state->pool.Made(); }
int HttpClient::IdleHandles() const { return state->pool.Idle(); }
int HttpClient::TrustStoreLoads() const { return state->trust.Loads(); }

Result<std::string> HttpClient::Get(const std::string& url, size_t maxBody, IpFamily family) {
  return OutOfMemoryAsError([&] {
    return exchange(url, {.Post = false, .Body = {}, .MaxBody = maxBody, .Family = family});
  });
}

Result<std::string> HttpClient::PostFormRequest(const std::string& url, const Form& form,
                                                size_t maxBody) {
  return OutOfMemoryAsError(
      [&] { return exchange(url, {.Post = true, .Body = EncodeForm(form), .MaxBody = maxBody}); });
}

// Callers run it through OutOfMemoryAsError: an allocation that fails fails
// the exchange like any other error, and the handle, whatever state it was
// left in, goes with the unwinding instead of back to the pool.
Result<std::string> HttpClient::exchange(const std::string& url, Request request) {
  if (state->setupError) return {{}, state->setupError};
  Result<std::unique_ptr<CurlHandle>> handle =
      state->pool.Acquire(Traits(request.Family).EchoOverIpv6);
  if (handle.Err) return {{}, std::move(handle.Err)};
  Result<std::string> out = redirectLoop(*handle.Value, url, std::move(request));
  state->pool.Release(std::move(handle.Value));
  return out;
}

// The redirect policy, over single requests within the exchange's time limit.
Result<std::string> HttpClient::redirectLoop(CurlHandle& h, std::string url, Request request) {
  const auto deadline = std::chrono::steady_clock::now() + settings.Limit;
  bool secure = false;  // the previous request went over https
  for (int sent = 1;; ++sent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {{}, Error::Fail("time limit reached")};
    Result<Target> target = ParseTarget(url);
    if (target.Err) return {{}, std::move(target.Err)};
    // A redirect from https to plain http would send the form (the token
    // with it) in clear text, or let anyone on the path choose the answer.
    if (secure && target.Value.Scheme == "http") {
      return {{}, Error::Fail("redirect from https to http refused")};
    }
    secure = target.Value.Scheme == "https";
    if (Error err = send(h, url, target.Value, request, left)) return {{}, std::move(err)};
    const long status = h.Status();
    if (!isRedirect(status)) return {std::move(h.Body()), {}};
    const bool keepsMethod = status == 307 || status == 308;
    if (!h.HasLocation()) {
      // A 307 or 308 without Location is the final answer.
      if (keepsMethod) return {std::move(h.Body()), {}};
      return {{}, Error::Fail("redirect without Location")};
    }
    const char* next = h.RedirectUrl();
    if (next == nullptr) return {{}, Error::Fail("redirect to an unreadable Location")};
    if (sent >= maxRequests) return {{}, Error::Fail("too many redirects")};
    url = next;
    if (!keepsMethod) {
      request.Post = false;
      request.Body.clear();
    }
  }
}

// One request on `h`, within `left`; the answer stays in the handle.
Error HttpClient::send(CurlHandle& h, const std::string& url, const Target& target,
                       const Request& request, std::chrono::milliseconds left) {
  const ProxyChoice proxy = state->proxyFor(target);
  if (proxy.Decision == ProxyChoice::Kind::Refused) {
    return Error::Fail("proxy from HTTP_PROXY refused while REQUEST_METHOD is set");
  }
  const bool direct = proxy.Decision == ProxyChoice::Kind::Direct;
  const bool overIpv6 = direct && Traits(request.Family).EchoOverIpv6;
  // Set on every request, since a pooled handle keeps what the last one set.
  // An explicit proxy (or "" for none) and an empty no-proxy list keep curl
  // from reading the proxy variables itself. curl does not reuse a connection
  // made for any family when IPv6 alone is asked for.
  CURL* c = h.Curl();
  Error err =
      SetCurlOptions(c, CURLOPT_URL, url.c_str(), CURLOPT_PROXY, direct ? "" : proxy.Url.c_str(),
                     CURLOPT_NOPROXY, "", CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()),
                     CURLOPT_IPRESOLVE, overIpv6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_WHATEVER);
  if (!err && request.Post) {
    err = SetCurlOptions(c, CURLOPT_POST, 1L, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.Body.size()), CURLOPT_POSTFIELDS,
                         request.Body.c_str(), CURLOPT_HTTPHEADER, state->postHeaders.get());
  } else if (!err) {
    err = SetCurlOptions(c, CURLOPT_HTTPGET, 1L, CURLOPT_HTTPHEADER, state->getHeaders.get());
  }
  if (err) return err;
  return h.Perform(request.MaxBody, overIpv6);
}

}  // namespace tolva
