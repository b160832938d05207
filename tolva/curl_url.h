// tolva/curl_url.h: libcurl's URL parser, for the HTTP layer and the proxy
// settings. A CurlUrl serves one thread at a time; the calls are safe from any
// thread.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "tolva/error.h"

namespace tolva {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// `text` as libcurl reads it with `flags` (CURLU_...). Fails with "out of
// memory", or with "malformed address" for what libcurl cannot read.
Result<CurlUrl> ParseCurlUrl(const std::string& text, unsigned int flags = 0);

// One part of a parsed address, read with `flags` (CURLU_...); nullopt when
// the address has none or libcurl has no memory for it.
std::optional<std::string> UrlPart(const CurlUrl& url, CURLUPart part, unsigned int flags = 0);

}  // namespace tolva
