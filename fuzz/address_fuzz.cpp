// fuzz/address_fuzz.cpp: the address parser, fed any bytes as address text.
// Property: for any text that parses, its canonical text parses again to the
// same address (an IPv4-mapped IPv6 address comes back as its IPv4 address,
// which is how it is spelled) and is its own canonical text; the platform's
// inet_pton reads the canonical text to the same bytes; CanonicalAddress
// agrees, also on the text with white space around it. The IPv6 echo answer's
// reading takes exactly those answers whose canonical text is IPv6 (no dot)
// and begins with a group from 2000 to 3fff other than 2001:db8, and gives
// the same text.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tolva/address.h"
#include "tolva/public_ip.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "address_fuzz: %s\n", what);
  std::abort();
}

bool isV4Mapped(const tolva::IpAddress& a) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a.V6 && std::memcmp(a.Bytes.data(), prefix, sizeof prefix) == 0;
}

// The address as its canonical text spells it.
tolva::IpAddress spelled(const tolva::IpAddress& a) {
  if (!isV4Mapped(a)) return a;
  tolva::IpAddress v4;
  std::memcpy(v4.Bytes.data(), a.Bytes.data() + 12, 4);
  return v4;
}

// What inet_pton makes of `text` in the family of `a`, laid out as IpAddress.
std::optional<tolva::IpAddress> platformParse(const std::string& text, bool v6) {
  tolva::IpAddress out;
  out.V6 = v6;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out.Bytes.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tolva::Result<std::string> trimmed = tolva::CanonicalAddress(text);
  const tolva::Result<std::string> global = tolva::EchoAnswerAddress(text, tolva::IpFamily::V6);
  if (!global.Err) check(global.Value == trimmed.Value, "the IPv6 reading gives another text");
  if (!trimmed.Err) {
    const std::string& t = trimmed.Value;
    const size_t colon = t.find(':');
    // Read off the text, apart from the range table: the first two groups.
    bool inRange = colon == 4 && t.find('.') == std::string::npos && (t[0] == '2' || t[0] == '3');
    if (inRange) {
      const unsigned g0 = static_cast<unsigned>(std::stoul(t.substr(0, 4), nullptr, 16));
      const size_t end = t.find(':', 5);
      const std::string second = t.substr(5, end - 5);
      const unsigned g1 =
          second.empty() ? 0 : static_cast<unsigned>(std::stoul(second, nullptr, 16));
      inRange = !(g0 == 0x2001 && g1 < 0x200) && !(g0 == 0x2001 && g1 == 0xdb8) && g0 != 0x2002 &&
                !(g0 == 0x3fff && g1 < 0x1000);
    }
    check(inRange == !global.Err, "the IPv6 reading takes another range");
  } else {
    check(static_cast<bool>(global.Err), "the IPv6 reading takes what is no address");
  }
  if (!trimmed.Err) {
    const std::optional<tolva::IpAddress> again = tolva::ParseIpAddress(trimmed.Value);
    check(again && tolva::CanonicalText(*again) == trimmed.Value,
          "CanonicalAddress gave a text that is not canonical");
  }

  const std::optional<tolva::IpAddress> address = tolva::ParseIpAddress(text);
  if (!address) return 0;
  check(address->V6 || std::memcmp(address->Bytes.data() + 4, "\0\0\0\0\0\0\0\0\0\0\0\0", 12) == 0,
        "an IPv4 address with bytes past the fourth");
  const std::string canonical = tolva::CanonicalText(*address);
  const std::optional<tolva::IpAddress> reread = tolva::ParseIpAddress(canonical);
  check(reread.has_value(), "the canonical text does not parse");
  check(*reread == spelled(*address), "the canonical text names another address");
  check(tolva::CanonicalText(*reread) == canonical, "the canonical text is not its own");
  check(platformParse(canonical, reread->V6) == *reread, "inet_pton reads the text otherwise");
  check(!trimmed.Err && trimmed.Value == canonical, "CanonicalAddress disagrees");
  const tolva::Result<std::string> spaced =
      tolva::CanonicalAddress(" \t" + std::string(text) + "\r\n");
  check(!spaced.Err && spaced.Value == canonical, "CanonicalAddress does not trim");
  return 0;
}
