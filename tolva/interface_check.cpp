/*
 * Turns one read of an interface into the check's findings: one line per address of the family,
 * with its standing and any refusal, then one line naming the address the records would follow or,
 * as an error, why there is none. The address itself comes from ChooseFromRead, the same choice
 * the interface source makes, so this code only names that choice and explains it. CheckInterface
 * returns the choice so the caller can carry on with it.
 */
#include "tolva/interface_check.h"

#include <linux/if_addr.h>

#include "tolva/config_check.h"
#include "tolva/interface_source.h"

namespace tolva {
namespace {

// What the choice weighs besides the range: primary or secondary for IPv4,
// permanence and the preferred lifetime for IPv6.
std::string standing(const InterfaceAddress& a, IpFamily family) {
  // Precedence reads this as (Flags & IFA_F_SECONDARY) ? ... : ...; for IPv6 the permanent flag
  // outranks any lifetime, and ForeverSeconds marks an infinite preferred lifetime.
  if (family == IpFamily::V4) return a.Flags & IFA_F_SECONDARY ? "secondary" : "primary";
  if (a.Flags & IFA_F_PERMANENT) return "permanent";
  if (a.PreferredSeconds == ForeverSeconds) return "dynamic, preferred for ever";
  return "dynamic, preferred for " + std::to_string(a.PreferredSeconds) + " s more";
}

// Why the chosen one, of the `count` that may be published.
std::string why(const InterfaceAddress& chosen, IpFamily family, size_t count) {
  // With one publishable address there is no ranking to explain; with more, IPv6 names the order
  // the choice follows, as in the test case where 2 of 3 listed addresses may be published.
  if (count == 1) return "the only one tolva may publish";
  if (family == IpFamily::V4) {
    return chosen.Flags & IFA_F_SECONDARY
               ? "the first public secondary address, since no primary one is public"
               : "the first public primary address";
  }
  return "of " + std::to_string(count) +
         " it may publish: a permanent one first, then the longest preferred lifetime, then the "
         "lowest address";
}

// What stops the interface from giving an address, in plain words.
std::string trouble(const Result<InterfaceState>& read, IpFamily family) {
  // The order matters: a failed read is tested before Found, Up and the list, and the last case
  // means a non-empty list whose every address was refused.
  if (read.Err) return "cannot be read (" + read.Err.Message() + ")";
  if (!read.Value.Found) return "no such interface";
  if (!read.Value.Up) return "down";
  if (read.Value.Addresses.empty()) return std::string("no ") + Traits(family).Name + " address";
  return std::string("none of its ") + Traits(family).Name + " addresses may be published";
}

}  // namespace

std::optional<std::string> CheckInterface(std::string_view name, IpFamily family,
                                          const Result<InterfaceState>& read,
                                          std::vector<Finding>& out) {
  const std::string head = "interface " + Shown(name) + ": ";
  const std::string records = std::string("the ") + RecordTypeName(family) + " records";
  // The choice is made before the listing so that each publishable address can be matched against
  // it by canonical text.
  const Result<std::string> chosen = ChooseFromRead(read, family);
  const InterfaceAddress* picked = nullptr;
  size_t publishable = 0;
  // An interface that is unread, missing or down gets no address lines, only the error line below,
  // even when the read holds addresses.
  if (!read.Err && read.Value.Found && read.Value.Up) {
    for (const InterfaceAddress& a : read.Value.Addresses) {
      const std::string text = CanonicalText(a.Address);
      std::string line =
          head + Traits(family).Name + " address " + text + ", " + standing(a, family);
      if (const std::optional<std::string> refused = AddressRefusal(a, family)) {
        line += ", not taken (" + *refused + ")";
      } else {
        ++publishable;
        // Only the first publishable address whose text matches is picked; if none matches, the
        // closing line gives the address without a why.
        if (picked == nullptr && !chosen.Err && text == chosen.Value) picked = &a;
      }
      out.push_back({Severity::Ok, std::move(line)});
    }
  }
  if (chosen.Err) {
    out.push_back({Severity::Error, head + trouble(read, family) + ": tolva logs \"" +
                                        InterfaceReason(name, family, chosen.Err.Message()) +
                                        "\" and leaves " + records + " alone, without a request"});
    return std::nullopt;
  }
  std::string line = head + records + " would follow " + chosen.Value;
  if (picked != nullptr) line += ", " + why(*picked, family, publishable);
  out.push_back({Severity::Ok, std::move(line)});
  return chosen.Value;
}

}  // namespace tolva
