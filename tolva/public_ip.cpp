/*
 * Fetches an echo service's answer over the connections the family asks for, then reads one
 * address from it. For IPv6, only a publishable address is kept.
 */
#include "tolva/public_ip.h"

#include "kestin/trim.h"
#include "tolva/address.h"
#include "tolva/ipv6_ranges.h"
#include "tolva/out_of_memory.h"

namespace tolva {

Result<std::string> GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl,
                                       IpFamily family) {
  return OutOfMemoryAsError([&]() -> Result<std::string> {
    Result<std::string> body = http.Get(echoUrl, EchoBodyLimit, family);
    // A failed exchange keeps its own error rather than becoming "ip not found".
    if (body.Err) return {{}, body.Err};
    return EchoAnswerAddress(body.Value, family);
  });
}

Result<std::string> EchoAnswerAddress(std::string_view body, IpFamily family) {
  // Families whose traits do not ask for publishable IPv6 accept whatever CanonicalAddress reads
  // from the body.
  if (!Traits(family).PublishableIpv6Only) return CanonicalAddress(body);
  const std::optional<IpAddress> address = ParseIpAddress(kestin::TrimSpace(body));
  if (!address || !IsPublishableIpv6(*address)) return {{}, Error::Fail("ip not found")};
  return {CanonicalText(*address), Error()};
}

}  // namespace tolva
