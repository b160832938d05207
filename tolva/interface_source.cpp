#include "tolva/interface_source.h"

#include <utility>

#include "tolva/address_choice.h"
#include "tolva/interface_reader.h"
#include "tolva/out_of_memory.h"

namespace tolva {

InterfaceSource::InterfaceSource(std::string name, IpFamily family, Logger& log)
    : name(std::move(name)), family(family), log(log) {}

Result<std::string> InterfaceSource::Peek() const {
  const Result<InterfaceState> state = ReadInterface(name, family);
  // What keeps the kernel from answering is a reason as well.
  if (state.Err) return {{}, Error::Fail("读不出地址（" + state.Err.Message() + "）")};
  return ChooseInterfaceAddress(state.Value, family);
}

Result<std::string> InterfaceSource::Lookup() {
  return OutOfMemoryAsError([&]() -> Result<std::string> {
    Result<std::string> address = Peek();
    const std::string now = address.Err ? address.Err.Message() : std::string();
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      changed = reason != now;
      reason = now;
    }
    if (changed && !now.empty()) log.Line(ReasonMessage(now));
    return address;
  });
}

std::string InterfaceSource::ReasonMessage(const std::string& why) const {
  return std::string(Traits(family).Name) + "网卡：" + name + "，" + why + "\n";
}

}  // namespace tolva
