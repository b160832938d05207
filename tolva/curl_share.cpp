#include "tolva/curl_share.h"

#include <iterator>
#include <string>
#include <utility>

namespace tolva {

CurlShare::CurlShare() {
  share = curl_share_init();
  if (share == nullptr) {
    setupError = Error::Fail("cannot make a curl share handle");
    return;
  }
  const std::pair<CURLSHoption, const char*> names[] = {
      {CURLSHOPT_LOCKFUNC, "LOCKFUNC"},       {CURLSHOPT_UNLOCKFUNC, "UNLOCKFUNC"},
      {CURLSHOPT_USERDATA, "USERDATA"},       {CURLSHOPT_SHARE, "SHARE DNS"},
      {CURLSHOPT_SHARE, "SHARE SSL_SESSION"},
  };
  const CURLSHcode codes[] = {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlShare::lock),
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock),
      curl_share_setopt(share, CURLSHOPT_USERDATA, this),
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
  };
  for (size_t i = 0; i < std::size(codes); ++i) {
    if (codes[i] != CURLSHE_OK) {
      setupError = Error::Fail(std::string("libcurl refused share option CURLSHOPT_") +
                               names[i].second + ": " + curl_share_strerror(codes[i]));
      return;
    }
  }
}

CurlShare::~CurlShare() {
  if (share != nullptr) curl_share_cleanup(share);
}

// Called by curl's C code: nothing may throw out of them.
void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
  const auto i = static_cast<size_t>(data);
  if (i < CURL_LOCK_DATA_LAST) static_cast<CurlShare*>(self)->locks[i].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) noexcept {
  const auto i = static_cast<size_t>(data);
  if (i < CURL_LOCK_DATA_LAST) static_cast<CurlShare*>(self)->locks[i].unlock();
}

}  // namespace tolva
