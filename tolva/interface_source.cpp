/*
 * Reads the interface, picks the address to publish with ChooseInterfaceAddress, and turns a
 * failed read into a reason of the same kind. Peek and Lookup share the read and the choice; only
 * Lookup touches the remembered reason, and only under the mutex, so that each reason is logged
 * once per change.
 */
#include "tolva/interface_source.h"

#include <utility>

#include "tolva/address_choice.h"
#include "tolva/interface_reader.h"
#include "tolva/out_of_memory.h"

namespace tolva {

Result<std::string> ChooseFromRead(const Result<InterfaceState>& read, IpFamily family) {
  // What keeps the kernel from answering is a reason as well.
  if (read.Err) return {{}, Error::Fail("读不出地址（" + read.Err.Message() + "）")};
  return ChooseInterfaceAddress(read.Value, family);
}

std::string InterfaceReason(std::string_view name, IpFamily family, std::string_view reason) {
  return std::string(Traits(family).Name) + "网卡：" + std::string(name) + "，" +
         std::string(reason);
}

InterfaceSource::InterfaceSource(std::string name, IpFamily family, Logger& log)
    : name(std::move(name)), family(family), log(log) {}

Result<std::string> InterfaceSource::Peek() const {
  return ChooseFromRead(ReadInterface(name, family), family);
}

Result<std::string> InterfaceSource::Lookup() {
  return OutOfMemoryAsError([&]() -> Result<std::string> {
    Result<std::string> address = Peek();
    // A success gives an empty reason, which resets the remembered one so that a later failure is
    // logged again.
    const std::string now = address.Err ? address.Err.Message() : std::string();
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      changed = reason != now;
      reason = now;
    }
    // Logging happens after the lock is released; three failing lookups in a row log one line, as
    // the source test shows.
    if (changed && !now.empty()) log.Line(ReasonMessage(now));
    return address;
  });
}

std::string InterfaceSource::ReasonMessage(const std::string& why) const {
  return InterfaceReason(name, family, why) + "\n";
}

}  // namespace tolva
