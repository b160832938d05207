// tolva/interface_source.h: the public address of one family read off one of
// the machine's own interfaces, in place of the family's echo service.
// When the interface has no address to publish, the lookup fails, as a
// failed echo lookup does, but the user sees why: one log line naming the
// interface and the reason, when the reason first turns up or changes, never
// again for each tick. An address found clears it, so that a reason that
// comes back is told again. One per family that reads an interface; made
// before the cycles start, Lookup() is safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "tolva/address_choice.h"
#include "tolva/error.h"
#include "tolva/ip_family.h"
#include "tolva/logger.h"

namespace tolva {

// The address to publish from what ReadInterface gave; fails, when there is
// none, with the reason the line gives (a read that failed is one too).
Result<std::string> ChooseFromRead(const Result<InterfaceState>& read, IpFamily family);

// "IPv4网卡：eth0，" + `reason`, without a line end: what the line says.
std::string InterfaceReason(std::string_view name, IpFamily family, std::string_view reason);

class InterfaceSource {
 public:
  InterfaceSource(std::string name, IpFamily family, Logger& log);

  // The address to publish, in canonical text; fails when there is none.
  Result<std::string> Lookup();
  // The same, without a log line: for a look between cycles.
  Result<std::string> Peek() const;

  // "IPv4网卡：eth0，" + `reason`: the line that tells why there is no address.
  std::string ReasonMessage(const std::string& reason) const;

 private:
  const std::string name;
  const IpFamily family;
  Logger& log;
  std::mutex mutex;    // guards reason
  std::string reason;  // the last one logged; empty after an address was found
};

}  // namespace tolva
