// tolva/public_ip.h: the machine's public address of one family, from an
// address-echo service. Safe from many threads at once, as the HttpClient is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tolva/error.h"
#include "tolva/http.h"
#include "tolva/ip_family.h"

namespace tolva {

// The cap on the echo service's answer: it is an address, so 64 KiB is far
// more than any real one, and a hostile one costs no more than that.
inline constexpr size_t EchoBodyLimit = 64 * 1024;

// What a cycle is handed as a family's lookup: the public address, in
// canonical text, or why there is none.
using AddressLookup = std::function<Result<std::string>()>;

// GETs `echoUrl` over the connections `family` asks for (IpFamily's traits)
// and reads the answer with EchoAnswerAddress. Fails with the exchange's
// error or "ip not found".
Result<std::string> GetPublicNetworkIp(HttpClient& http, const std::string& echoUrl,
                                       IpFamily family);

// The canonical text of the one address that `body` holds once white space is
// trimmed from both of its ends. For V4 any IPv4 or IPv6 address, published as
// the echo reported it; for V6 only an address that IsPublishableIpv6 accepts.
// Fails with "ip not found" otherwise.
Result<std::string> EchoAnswerAddress(std::string_view body, IpFamily family);

}  // namespace tolva
