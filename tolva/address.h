// tolva/address.h: IP address parsing and canonical address text.
// The public address that the echo service reports is compared, logged and
// sent to DNSPod in one canonical text, so that two spellings of the same
// address never count as a change. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolva/error.h"

namespace tolva {

// An IPv4 address (V6 false, the address in Bytes[0..3], the rest zero) or an
// IPv6 address (V6 true, all sixteen bytes), in network byte order.
struct IpAddress {
  bool V6 = false;
  std::array<uint8_t, 16> Bytes{};
  bool operator==(const IpAddress&) const = default;
};

// The address that the whole of `text` spells, or nullopt. IPv4 is four
// decimal numbers of at most 255 joined by single dots (leading zeros read as
// decimal). IPv6 is colon-separated hexadecimal groups of at most ffff, eight
// of them or fewer with one "::", the last 32 bits optionally dotted IPv4.
// White space, zones ("%eth0"), brackets, ports and prefix lengths are
// rejected. Digit runs of any length are read without overflow.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// A URL's host as an address reads: an IPv6 literal "[...]" without its
// brackets and without any zone ("%eth0", "%25eth0"); any other host as it is.
std::string_view UnbracketedHost(std::string_view host);

// IPv4 and IPv4-mapped IPv6 addresses as dotted decimal without leading zeros;
// any other IPv6 address in the lower-case, shortest "::" form (the first of
// the longest runs of two or more zero groups), never with a dotted part.
std::string CanonicalText(const IpAddress& address);

// The canonical text of the one address that `body` holds once white space is
// trimmed from both of its ends; fails with "ip not found" otherwise.
Result<std::string> CanonicalAddress(std::string_view body);

}  // namespace tolva
