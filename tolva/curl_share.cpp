#include "tolva/curl_share.h"

#include <string>

namespace tolva {

CurlShare::CurlShare() {
  share = curl_share_init();
  if (share == nullptr) {
    setupError = Error::Fail("cannot make a curl share handle");
    return;
  }
  // Each option with the name that an error gives it; a braced list is set in
  // order.
  const struct {
    const char* name;
    CURLSHcode code;
  } options[] = {
      {"LOCKFUNC", curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlShare::lock)},
      {"UNLOCKFUNC", curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock)},
      {"USERDATA", curl_share_setopt(share, CURLSHOPT_USERDATA, this)},
      {"SHARE DNS", curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS)},
      {"SHARE SSL_SESSION", curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION)},
  };
  for (const auto& option : options) {
    if (option.code != CURLSHE_OK) {
      setupError = Error::Fail(std::string("libcurl refused share option CURLSHOPT_") +
                               option.name + ": " + curl_share_strerror(option.code));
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
