/*
 * Tests IPv6 addresses against bit-prefix ranges byte by byte; an address is publishable when it
 * is in global unicast and in no refused range.
 */
#include "tolva/ipv6_ranges.h"

namespace tolva {

bool Ipv6Range::Contains(const IpAddress& address) const {
  if (!address.V6) return false;
  int bits = Length;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    // A partial last byte keeps only its top bits: Length 23 leaves 7 bits at byte 2, so the mask
    // is 0xFF << 1 = 0xFE.
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((address.Bytes[i] & mask) != (Prefix[i] & mask)) return false;
  }
  return true;
}

bool IsPublishableIpv6(const IpAddress& address) {
  if (!GlobalUnicast.Contains(address)) return false;
  for (const Ipv6Range& range : RefusedIpv6Ranges) {
    if (range.Contains(address)) return false;
  }
  return true;
}

}  // namespace tolva
