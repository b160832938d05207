/*
 * Chooses which of an interface's addresses to publish and, when none qualifies, builds the
 * reason. ChooseInterfaceAddress runs choose under OutOfMemoryAsError. choose first fails on a
 * missing or down interface or an empty list, then asks AddressRefusal about each address. It
 * keeps the best accepted one under an order that depends on the family, and collects the refused
 * ones as text for the failure message.
 */
#include "tolva/address_choice.h"

#include <linux/if_addr.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "tolva/ipv4_ranges.h"
#include "tolva/ipv6_ranges.h"
#include "tolva/out_of_memory.h"

namespace tolva {
namespace {

// Refused addresses named in the message; past this only a count follows, e.g. five refused gives
// four names then "等5个地址".
constexpr size_t NamedRefusals = 4;

// The IPv6 order: permanent first, then the longest preferred lifetime, then
// the lowest address.
bool before(const InterfaceAddress& a, const InterfaceAddress& b) {
  const bool pa = a.Flags & IFA_F_PERMANENT, pb = b.Flags & IFA_F_PERMANENT;
  // True means `a` should replace `b`: permanence decides before lifetime, so a permanent address
  // wins even over a longer-lived dynamic one.
  if (pa != pb) return pa;
  if (a.PreferredSeconds != b.PreferredSeconds) return a.PreferredSeconds > b.PreferredSeconds;
  // std::array compares bytes lexicographically, and the bytes are in network order, so this is
  // numeric order: 2400:cb00::1:ffff sorts before 2400:cb00::2:1.
  return a.Address.Bytes < b.Address.Bytes;
}

Result<std::string> choose(const InterfaceState& state, bool v6) {
  if (!state.Found) return {{}, Error::Fail("不存在")};
  if (!state.Up) return {{}, Error::Fail("没有启用")};
  if (state.Addresses.empty()) return {{}, Error::Fail(v6 ? "没有IPv6地址" : "没有IPv4地址")};
  const InterfaceAddress* best = nullptr;
  std::string refused;
  size_t refusedCount = 0;
  for (const InterfaceAddress& a : state.Addresses) {
    const std::optional<std::string> why = AddressRefusal(a, v6 ? IpFamily::V6 : IpFamily::V4);
    if (why) {
      // The post-increment counts every refusal, while only the first NamedRefusals are written
      // out.
      if (refusedCount++ < NamedRefusals) {
        refused += (refused.empty() ? "" : "、") + CanonicalText(a.Address) + "（" + *why + "）";
      }
      continue;
    }
    if (best == nullptr) {
      best = &a;
    } else if (v6 ? before(a, *best)
                  // The first primary address, else the first secondary one.
                  : (best->Flags & IFA_F_SECONDARY) && !(a.Flags & IFA_F_SECONDARY)) {
      best = &a;
    }
  }
  if (best != nullptr) return {CanonicalText(best->Address), Error()};
  if (refusedCount > NamedRefusals) {
    refused += "等" + std::to_string(refusedCount) + "个地址";
  }
  return {{}, Error::Fail("没有公网地址：" + refused)};
}

}  // namespace

// IPv6 tests run in this order and the first match is the reason given, so an address both
// DADFAILED and TENTATIVE reports the failed detection.
std::optional<std::string> AddressRefusal(const InterfaceAddress& a, IpFamily family) {
  if (family == IpFamily::V4) {
    const std::optional<std::string_view> block = NonPublicIpv4Block(a.Address);
    if (block) return "属于" + std::string(*block);
    return std::nullopt;
  }
  if (!IsPublishableIpv6(a.Address)) return "不是公网地址";
  if (a.Flags & IFA_F_DADFAILED) return "重复地址检测失败";
  if (a.Flags & IFA_F_TENTATIVE) return "重复地址检测未完成";
  if (a.Flags & IFA_F_TEMPORARY) return "临时地址";
  if (a.Flags & IFA_F_DEPRECATED) return "已弃用";
  return std::nullopt;
}

Result<std::string> ChooseInterfaceAddress(const InterfaceState& state, IpFamily family) {
  return OutOfMemoryAsError([&] { return choose(state, family == IpFamily::V6); });
}

}  // namespace tolva
