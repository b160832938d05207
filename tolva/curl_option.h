// tolva/curl_option.h: setting libcurl options so that none is dropped unseen;
// used by the HTTP layer alone.
// A refused option fails with its name: going on without it would silently
// drop what it guarantees (the protocols allowed, peer verification, the time
// limit), as another libcurl build or version may refuse one.
#pragma once

#include <curl/curl.h>

#include <string>

#include "tolva/error.h"

namespace tolva {

// "libcurl refused option CURLOPT_<name>: <libcurl's reason>", for `rc`.
inline Error CurlOptionRefused(CURLoption option, CURLcode rc) {
  const curl_easyoption* known = curl_easy_option_by_id(option);
  return Error::Fail(std::string("libcurl refused option CURLOPT_") +
                     (known != nullptr ? known->name : std::to_string(option)) + ": " +
                     curl_easy_strerror(rc));
}

// Sets `option` to `value` on `curl`; fails as CurlOptionRefused says.
template <typename T>
Error SetCurlOption(CURL* curl, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(curl, option, value);
  if (rc == CURLE_OK) return {};
  return CurlOptionRefused(option, rc);
}

inline Error SetCurlOptions(CURL*) { return {}; }

// Sets each (option, value) pair in order; the first refused one fails.
template <typename T, typename... Rest>
Error SetCurlOptions(CURL* curl, CURLoption option, T value, Rest... rest) {
  if (Error err = SetCurlOption(curl, option, value)) return err;
  return SetCurlOptions(curl, rest...);
}

}  // namespace tolva
