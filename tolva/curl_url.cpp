/*
 * Wraps libcurl's URL handle: ParseCurlUrl allocates a handle and loads a whole address into it,
 * and UrlPart reads one component back as a std::string.
 */
#include "tolva/curl_url.h"

#include <utility>

namespace tolva {

Result<CurlUrl> ParseCurlUrl(const std::string& text, unsigned int flags) {
  CurlUrl url(curl_url());
  if (!url) return {nullptr, Error::Fail("out of memory")};
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    return {nullptr, Error::Fail("malformed address")};
  }
  return {std::move(url), {}};
}

std::optional<std::string> UrlPart(const CurlUrl& url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (curl_url_get(url.get(), part, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  // Frees libcurl's buffer on return, after the string below has copied it.
  const std::unique_ptr<char, decltype(&curl_free)> owned(text, curl_free);
  return std::string(text);
}

}  // namespace tolva
