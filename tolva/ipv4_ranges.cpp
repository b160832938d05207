/*
 * Tells whether an IPv4 address falls in one of a fixed list of non-public blocks and, if so,
 * returns that block's text. Each block is a base and a prefix length, compared under a mask, and
 * the first match in table order wins.
 */
#include "tolva/ipv4_ranges.h"

#include <cstdint>

namespace tolva {
namespace {

struct Block {
  uint32_t Base;
  int Length;
  std::string_view Text;
};

constexpr uint32_t v4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// IANA's special-purpose registry, less what the internet routes.
constexpr Block blocks[] = {
    {v4(0, 0, 0, 0), 8, "0.0.0.0/8"},
    {v4(10, 0, 0, 0), 8, "10.0.0.0/8"},
    {v4(100, 64, 0, 0), 10, "100.64.0.0/10"},  // the provider's shared NAT
    {v4(127, 0, 0, 0), 8, "127.0.0.0/8"},
    {v4(169, 254, 0, 0), 16, "169.254.0.0/16"},
    {v4(172, 16, 0, 0), 12, "172.16.0.0/12"},
    {v4(192, 0, 0, 0), 24, "192.0.0.0/24"},
    {v4(192, 0, 2, 0), 24, "192.0.2.0/24"},
    {v4(192, 88, 99, 0), 24, "192.88.99.0/24"},
    {v4(192, 168, 0, 0), 16, "192.168.0.0/16"},
    {v4(198, 18, 0, 0), 15, "198.18.0.0/15"},
    {v4(198, 51, 100, 0), 24, "198.51.100.0/24"},
    {v4(203, 0, 113, 0), 24, "203.0.113.0/24"},
    {v4(224, 0, 0, 0), 4, "224.0.0.0/4"},
    {v4(240, 0, 0, 0), 4, "240.0.0.0/4"},
};

}  // namespace

std::optional<std::string_view> NonPublicIpv4Block(const IpAddress& address) {
  const auto& b = address.Bytes;
  const uint32_t value = v4(b[0], b[1], b[2], b[3]);
  for (const Block& block : blocks) {
    const uint32_t mask = ~uint32_t{0} << (32 - block.Length);
    if ((value & mask) == block.Base) return block.Text;
  }
  return std::nullopt;
}

}  // namespace tolva
