// tolva/record_type.h: the two kinds of address record that tolva keeps: A
// records follow the public IPv4 address, AAAA records the public IPv6 address.
#pragma once

namespace tolva {

enum class RecordType { A, AAAA };

// "A" or "AAAA", as DNSPod names the type in listings and forms.
constexpr const char* RecordTypeName(RecordType type) {
  return type == RecordType::AAAA ? "AAAA" : "A";
}

}  // namespace tolva
