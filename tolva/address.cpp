#include "tolva/address.h"

#include <cstddef>

#include "kestin/trim.h"

namespace tolva {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One number of at most `limit` in `base`; one or more digits. The value is
// checked after every digit, so a long run of leading zeros cannot overflow.
bool parseNumber(std::string_view text, unsigned base, unsigned limit, unsigned& value) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    const int digit = hexValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return false;
    value = value * base + static_cast<unsigned>(digit);
    if (value > limit) return false;
  }
  return true;
}

bool parseV4(std::string_view text, uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    if ((dot == std::string_view::npos) != (i == 3)) return false;
    unsigned value = 0;
    if (!parseNumber(text.substr(0, dot), 10, 255, value)) return false;
    out[i] = static_cast<uint8_t>(value);
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return true;
}

// The colon-separated groups of one side of a "::" (or of a whole address
// without one), written as 16-bit values into `groups`. Only the last group
// of the address may be dotted IPv4, which takes two places. Returns the
// number of places used, or -1.
int parseGroups(std::string_view text, bool lastOfAddress, uint16_t* groups, int room) {
  if (text.empty()) return 0;
  int count = 0;
  while (true) {
    const size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && lastOfAddress && group.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (count + 2 > room || !parseV4(group, v4)) return -1;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      return count;
    }
    unsigned value = 0;
    if (count + 1 > room || !parseNumber(group, 16, 0xFFFF, value)) return -1;
    groups[count++] = static_cast<uint16_t>(value);
    if (last) return count;
    text.remove_prefix(colon + 1);
  }
}

std::optional<IpAddress> parseV6(std::string_view text) {
  uint16_t head[8] = {};
  uint16_t tail[8] = {};
  int headCount = 0;
  int tailCount = 0;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    headCount = parseGroups(text, true, head, 8);
    if (headCount != 8) return std::nullopt;
  } else {
    // A second "::" or a ":::" leaves an empty group on the tail side, which
    // parseGroups rejects. The gap stands for at least one zero group.
    headCount = parseGroups(text.substr(0, gap), false, head, 7);
    if (headCount < 0) return std::nullopt;
    tailCount = parseGroups(text.substr(gap + 2), true, tail, 7 - headCount);
    if (tailCount < 0) return std::nullopt;
  }
  IpAddress address;
  address.V6 = true;
  auto put = [&address](int index, uint16_t group) {
    address.Bytes[2 * index] = static_cast<uint8_t>(group >> 8);
    address.Bytes[2 * index + 1] = static_cast<uint8_t>(group & 0xFF);
  };
  for (int i = 0; i < headCount; ++i) put(i, head[i]);
  for (int i = 0; i < tailCount; ++i) put(8 - tailCount + i, tail[i]);
  return address;
}

bool isV4Mapped(const IpAddress& address) {
  for (int i = 0; i < 10; ++i) {
    if (address.Bytes[i] != 0) return false;
  }
  return address.Bytes[10] == 0xFF && address.Bytes[11] == 0xFF;
}

std::string dotted(const uint8_t* bytes) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(bytes[i]);
  }
  return out;
}

void appendHex(std::string& out, unsigned group) {
  static constexpr char hex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += hex[digit];
      started = true;
    }
  }
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  const size_t first = text.find_first_of(".:");
  if (first == std::string_view::npos) return std::nullopt;
  if (text[first] == ':') return parseV6(text);
  IpAddress address;
  if (!parseV4(text, address.Bytes.data())) return std::nullopt;
  return address;
}

std::string CanonicalText(const IpAddress& address) {
  if (!address.V6) return dotted(address.Bytes.data());
  if (isV4Mapped(address)) return dotted(address.Bytes.data() + 12);
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = address.Bytes[2 * i] << 8 | address.Bytes[2 * i + 1];
  // The first of the longest runs of two or more zero groups becomes "::".
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    appendHex(out, groups[i]);
  }
  return out;
}

std::string_view UnbracketedHost(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
  host = host.substr(1, host.size() - 2);
  return host.substr(0, host.find('%'));
}

Result<std::string> CanonicalAddress(std::string_view body) {
  const std::optional<IpAddress> address = ParseIpAddress(kestin::TrimSpace(body));
  if (!address) return {{}, Error::Fail("ip not found")};
  return {CanonicalText(*address), Error()};
}

}  // namespace tolva
