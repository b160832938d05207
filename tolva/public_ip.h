// tolva/public_ip.h: the machine's public address, from an address-echo service.
#pragma once

#include <string>

#include "tolva/error.h"
#include "tolva/http.h"

namespace tolva {

// The cap on the echo service's answer: it is an address, so 64 KiB is far
// more than any real one, and a hostile one costs no more than that.
inline constexpr size_t EchoBodyLimit = 64 * 1024;

// GETs `echoUrl` and reads its body, trimmed of white space, as one IPv4 or
// IPv6 address. Returns the address in canonical text; fails with the
// exchange's error, or "ip not found" when the body holds no single address.
Result<std::string> GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl);

// The public IPv6 address, for AAAA records: as GetPublicNetworkIp, but the
// exchange connects over IPv6 only unless it goes through a proxy (so that the
// echo service sees this machine's IPv6 address, not its IPv4 one), and the
// answer must be a global unicast IPv6 address (IsGlobalUnicastIpv6); any
// other address fails with "ip not found".
Result<std::string> GetPublicNetworkIpv6(HttpClient& http, const std::string& echoUrl);

}  // namespace tolva
