// tolva/ip_family.h: the two address families that tolva keeps records for,
// and everything that differs between them, in one table. A records follow
// the public IPv4 address, AAAA records the public IPv6 address; every other
// step of a cycle (the walk, the listing, the log lines, what is remembered
// between cycles) is the same for both. Constants and pure functions, safe
// from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "tolva/settings.h"

namespace tolva {

enum class IpFamily { V4, V6 };

// The families in the order a cycle walks them.
inline constexpr std::array<IpFamily, 2> IpFamilies = {IpFamily::V4, IpFamily::V6};

// What differs between A and AAAA. Code that behaves differently by family
// reads it from here and nowhere else.
struct FamilyTraits {
  // DNSPod's name of the record type, and what a section's "type" says.
  const char* RecordType;
  // The echo service the program was built with.
  const char* EchoUrl;
  // The update operation. Record.Ddns takes IPv4 values only; Record.Modify
  // takes a record's whole state, so it is sent back with the value (see
  // MakeUpdateRequest).
  const char* UpdateOperation;
  // The echo exchange goes over IPv6 only when it is direct, asking the
  // kernel for the stable (public, non-temporary) source address, on no
  // connection whose source the kernel would no longer choose; otherwise the
  // usual dual-stack way, the address the echo reports being whatever it saw.
  bool EchoOverIpv6;
  // Only an IPv6 address that IsPublishableIpv6 accepts may come from the
  // lookup; otherwise any IPv4 or IPv6 address is published as it is.
  bool PublishableIpv6Only;
  // A listed record holds the address when its value reads as the same
  // address (an AAAA value may be written many ways); otherwise only the
  // same bytes do.
  bool ValueReadAsAddress;
  // The key of [common] that names an interface to read the address from
  // instead of the echo service, and the family's name in that source's
  // log lines.
  const char* InterfaceKey;
  const char* Name;
};

inline constexpr std::array<FamilyTraits, 2> FamilyTable = {{
    // type, echo service, update, echo over IPv6, publishable only, value read,
    // interface key, name
    {"A", PublicIpEchoUrl, "Record.Ddns", false, false, false, "ipv4_interface", "IPv4"},
    {"AAAA", PublicIpv6EchoUrl, "Record.Modify", true, true, true, "ipv6_interface", "IPv6"},
}};

constexpr const FamilyTraits& Traits(IpFamily family) {
  return FamilyTable[static_cast<size_t>(family)];
}

// "A" or "AAAA".
constexpr const char* RecordTypeName(IpFamily family) { return Traits(family).RecordType; }

// The family whose record type is exactly `type` ("A", "AAAA"), or none: the
// one reading of a type, for DNSPod's listings (byte for byte) and for the
// configuration (which upper-cases first).
constexpr std::optional<IpFamily> FamilyOfRecordType(std::string_view type) {
  for (const IpFamily family : IpFamilies) {
    if (type == Traits(family).RecordType) return family;
  }
  return std::nullopt;
}

// One value per family, indexed by the family.
template <typename T>
struct PerFamily {
  std::array<T, IpFamilies.size()> Values{};
  T& operator[](IpFamily family) { return Values[static_cast<size_t>(family)]; }
  const T& operator[](IpFamily family) const { return Values[static_cast<size_t>(family)]; }
};

}  // namespace tolva
