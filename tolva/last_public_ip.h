// tolva/last_public_ip.h: the address that the latest successful record update
// of each family published: what the A records and what the AAAA records last
// pointed at. One per process, shared by all cycles; empty at start and never
// stored anywhere. Get() and Set() are safe from any thread, and each holds its
// family's lock for that one read or write only.
#pragma once

#include <mutex>
#include <string>

#include "tolva/ip_family.h"

namespace tolva {

class LastPublicIp {
 public:
  std::string Get(IpFamily family) const {
    const Slot& slot = slots[family];
    std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.address;
  }
  void Set(IpFamily family, const std::string& value) {
    Slot& slot = slots[family];
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.address = value;
  }

 private:
  struct Slot {
    mutable std::mutex mutex;  // guards address
    std::string address;
  };
  PerFamily<Slot> slots;
};

}  // namespace tolva
