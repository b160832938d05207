#include "tolva/public_ip.h"

#include "tolva/address.h"
#include "tolva/out_of_memory.h"

namespace tolva {

Result<std::string> GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl) {
  return OutOfMemoryAsError([&]() -> Result<std::string> {
    Result<std::string> body = http.Get(echoUrl, EchoBodyLimit);
    if (body.Err) return {{}, body.Err};
    return CanonicalAddress(body.Value);
  });
}

Result<std::string> GetPublicNetworkIpv6(HttpClient& http, const std::string& echoUrl) {
  return OutOfMemoryAsError([&]() -> Result<std::string> {
    Result<std::string> body = http.Get(echoUrl, EchoBodyLimit, IpFamily::V6);
    if (body.Err) return {{}, body.Err};
    return CanonicalGlobalIpv6Address(body.Value);
  });
}

}  // namespace tolva
