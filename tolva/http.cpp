#include "tolva/http.h"

#include <curl/curl.h>
#include <signal.h>

#include <array>
#include <cstring>
#include <optional>

#include "kestin/trim.h"
#include "tolva/body_decoder.h"
#include "tolva/settings.h"

namespace tolva {
namespace {

constexpr int maxRequests = 10;  // per exchange, the first one included
constexpr size_t idleHandlesKept = 8;

const char* const proxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                      "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};

// The parts of an address that proxy choice needs; fails for anything curl
// cannot read and for schemes other than http and https.
struct Target {
  std::string Scheme, Host;
  int Port = 0;
};

Result<Target> parseTarget(const std::string& url) {
  Result<Target> out;
  CURLU* u = curl_url();
  if (u == nullptr) return {{}, Error::Fail("out of memory")};
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    out.Err = Error::Fail("malformed address");
  } else if (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) {
    out.Err = Error::Fail(std::string("unsupported scheme ") + scheme);
  } else {
    out.Value.Scheme = scheme;
    out.Value.Host = host;
    if (out.Value.Host.size() >= 2 && out.Value.Host.front() == '[') {
      out.Value.Host = out.Value.Host.substr(1, out.Value.Host.size() - 2);
      if (const size_t zone = out.Value.Host.find('%'); zone != std::string::npos) {
        out.Value.Host.resize(zone);
      }
    }
    out.Value.Port = std::atoi(port);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void InitHttp() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  signal(SIGPIPE, SIG_IGN);
}

// The share handle: DNS cache and TLS sessions, one lock for each kind of data.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks.at(static_cast<size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks.at(static_cast<size_t>(data)).unlock();
  }
};

// One curl handle with what a single request needs beside it.
struct HttpClient::Handle {
  CURL* curl = nullptr;
  BodyDecoder decoder;
  size_t maxBody = 0;
  bool bodyStarted = false;
  std::string encoding;      // Content-Encoding of the latest header block
  bool hasLocation = false;  // the latest header block carried a Location
  char errorText[CURL_ERROR_SIZE] = {};

  Handle() { curl = curl_easy_init(); }
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  void reset(size_t cap) {
    maxBody = cap;
    bodyStarted = false;
    encoding.clear();
    hasLocation = false;
    errorText[0] = '\0';
    decoder.Start("", cap);
  }

  static size_t onBody(char* data, size_t, size_t n, void* self) {
    Handle& h = *static_cast<Handle*>(self);
    if (!h.bodyStarted) {
      h.decoder.Start(h.encoding, h.maxBody);
      h.bodyStarted = true;
    }
    // Returning less than given makes curl end the transfer with a write error.
    return h.decoder.Feed(std::string_view(data, n)) ? n : 0;
  }

  static size_t onHeader(char* data, size_t, size_t n, void* self) {
    Handle& h = *static_cast<Handle*>(self);
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a 1xx, say) starts afresh.
      h.hasLocation = false;
      h.encoding.clear();
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      // An empty Location names no address: a 307 or 308 with it is final.
      h.hasLocation = !kestin::TrimSpace(line.substr(9)).empty();
    } else if (line.size() > 17 && strncasecmp(line.data(), "content-encoding:", 17) == 0) {
      h.encoding = std::string(line.substr(17));
    }
    return n;
  }
};

HttpClient::HttpClient(const EnvLookup& env, HttpSettings s)
    : settings(std::move(s)), shared(std::make_unique<Shared>()) {
  if (settings.UserAgent.empty()) {
    settings.UserAgent = std::string("tolva/") + Version + " (" + BannerEmail + ")";
  }
  caFile = env("SSL_CERT_FILE").value_or("");
  caDir = env("SSL_CERT_DIR").value_or("");
  for (const char* name : proxyVariables) {
    if (std::optional<std::string> v = env(name)) proxyEnv.emplace_back(name, *v);
  }
}

HttpClient::~HttpClient() {
  idle.clear();  // every handle goes before the share handle they use
}

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> lock(poolMutex);
    if (!idle.empty()) {
      std::unique_ptr<Handle> h = std::move(idle.back());
      idle.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  if (h->curl == nullptr) return nullptr;
  ++handlesMade;
  CURL* c = h->curl;
  curl_easy_setopt(c, CURLOPT_SHARE, shared->share);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, h.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, h.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings.UserAgent.c_str());
  // Ask for gzip, but decode it here (see BodyDecoder).
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The parsed trust store stays with the handle for its whole life, so that a
  // new connection does not read the roots again.
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, -1L);
  if (!caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (!caDir.empty()) {
    curl_easy_setopt(c, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, caDir.c_str());
  }
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // A name lookup that hangs must not hold the exchange past its time limit:
  // curl leaves its resolver thread to finish on its own instead of waiting.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  return h;
}

void HttpClient::release(std::unique_ptr<Handle> handle) {
  std::lock_guard<std::mutex> lock(poolMutex);
  if (idle.size() < idleHandlesKept) idle.push_back(std::move(handle));
}

Result<std::string> HttpClient::Get(const std::string& url, size_t maxBody) {
  return exchange(url, false, {}, maxBody);
}

Result<std::string> HttpClient::PostForm(const std::string& url, const Form& form, size_t maxBody) {
  return exchange(url, true, EncodeForm(form), maxBody);
}

Result<std::string> HttpClient::exchange(std::string url, bool post, std::string body,
                                         size_t maxBody) {
  const auto deadline = std::chrono::steady_clock::now() + settings.Limit;
  std::unique_ptr<Handle> h = acquire();
  if (h == nullptr) return {{}, Error::Fail("cannot make an HTTP handle")};
  CURL* c = h->curl;
  const EnvLookup env = [this](const char* name) -> std::optional<std::string> {
    for (const auto& [key, value] : proxyEnv) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  // Only the headers the exchange needs: curl's own Accept, Expect and
  // Proxy-Connection are taken out. Server and proxy get separate lists, so
  // that a CONNECT carries none of the request's headers.
  curl_slist* headers = nullptr;
  for (const char* h : {"Accept:", "Expect:"}) headers = curl_slist_append(headers, h);
  curl_slist* postHeaders =
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  for (const char* h : {"Accept:", "Expect:"}) postHeaders = curl_slist_append(postHeaders, h);
  curl_slist* proxyHeaders = curl_slist_append(nullptr, "Proxy-Connection:");
  curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(c, CURLOPT_PROXYHEADER, proxyHeaders);

  Result<std::string> out;
  for (int request = 1;; ++request) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.Err = Error::Fail("time limit reached");
      break;
    }
    Result<Target> target = parseTarget(url);
    if (target.Err) {
      out.Err = target.Err;
      break;
    }
    const ProxyChoice proxy =
        SelectProxy(target.Value.Scheme, target.Value.Host, target.Value.Port, env);
    if (proxy.Decision == ProxyChoice::Kind::Refused) {
      out.Err = Error::Fail("proxy from HTTP_PROXY refused while REQUEST_METHOD is set");
      break;
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An explicit proxy (or "" for none) and an empty no-proxy list keep curl
    // from reading the proxy variables itself.
    curl_easy_setopt(c, CURLOPT_PROXY,
                     proxy.Decision == ProxyChoice::Kind::Proxy ? proxy.Url.c_str() : "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, postHeaders);
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }
    h->reset(maxBody);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK || !h->decoder.Finish()) {
      if (!h->decoder.Failure().empty()) {
        out.Err = Error::Fail(h->decoder.Failure());
      } else {
        out.Err = Error::Fail(std::string(curl_easy_strerror(rc)) +
                              (h->errorText[0] != '\0' ? std::string(": ") + h->errorText : ""));
      }
      break;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!isRedirect(status)) {
      out.Value = std::move(h->decoder.Body());
      break;
    }
    const bool keepsMethod = status == 307 || status == 308;
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (!h->hasLocation) {
      if (keepsMethod) {  // a 307 or 308 without Location is the final answer
        out.Value = std::move(h->decoder.Body());
      } else {
        out.Err = Error::Fail("redirect without Location");
      }
      break;
    }
    if (next == nullptr) {
      out.Err = Error::Fail("redirect to an unreadable Location");
      break;
    }
    if (request >= maxRequests) {
      out.Err = Error::Fail("too many redirects");
      break;
    }
    url = next;
    if (!keepsMethod) {
      post = false;
      body.clear();
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_PROXYHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(postHeaders);
  curl_slist_free_all(proxyHeaders);
  h->decoder.Start("", 0);
  h->decoder.Body().shrink_to_fit();
  release(std::move(h));
  return out;
}

Result<std::string> PostFormRequest(HttpClient& http, const std::string& url, const Form& form) {
  return http.PostForm(url, form);
}

}  // namespace tolva
