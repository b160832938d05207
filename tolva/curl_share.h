// tolva/curl_share.h: the part of libcurl's state that every handle of one
// HttpClient shares: the DNS cache and the TLS sessions, never the
// connections. Used by the HTTP layer alone.
// One CurlShare outlives every handle that uses it. libcurl takes its locks
// itself, one per kind of data, so handles may use it from many threads at once.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "tolva/error.h"

namespace tolva {

class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  // For CURLOPT_SHARE; null when SetupError() is set.
  CURLSH* Get() const { return setupError ? nullptr : share; }
  // Why it cannot be used: no share handle could be made, or libcurl refused
  // one of its options (named in the text).
  const Error& SetupError() const { return setupError; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept;
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept;

  CURLSH* share = nullptr;
  Error setupError;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one for each kind of data
};

}  // namespace tolva
