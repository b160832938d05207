#include "tolva/public_ip.h"

#include <new>

#include "tolva/address.h"

namespace tolva {

Result<std::string> GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl) {
  try {
    Result<std::string> body = http.Get(echoUrl, EchoBodyLimit);
    if (body.Err) return {{}, body.Err};
    return CanonicalAddress(body.Value);
  } catch (const std::bad_alloc&) {
    return {{}, Error::Fail("out of memory")};
  }
}

Result<std::string> GetPublicNetworkIpv6(HttpClient& http, const std::string& echoUrl) {
  try {
    Result<std::string> body = http.Get(echoUrl, EchoBodyLimit, IpFamily::V6);
    if (body.Err) return {{}, body.Err};
    return CanonicalGlobalIpv6Address(body.Value);
  } catch (const std::bad_alloc&) {
    return {{}, Error::Fail("out of memory")};
  }
}

}  // namespace tolva
