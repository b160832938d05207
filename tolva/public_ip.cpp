#include "tolva/public_ip.h"

#include "tolva/address.h"

namespace tolva {

Result<std::string> GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl) {
  Result<std::string> body = http.Get(echoUrl, EchoBodyLimit);
  if (body.Err) return {{}, body.Err};
  return CanonicalAddress(body.Value);
}

}  // namespace tolva
