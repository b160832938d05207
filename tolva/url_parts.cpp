#include "tolva/url_parts.h"

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "tolva/address.h"

namespace tolva {
namespace {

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

}  // namespace

Result<Target> ParseTarget(const std::string& url) {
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

}  // namespace tolva
