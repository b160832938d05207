// tolva/last_public_ip.h: the address that the latest successful record update
// published. One per process, shared by all cycles; empty at start and never
// stored anywhere. Get() and Set() are safe from any thread, and each holds the
// lock for that one read or write only.
#pragma once

#include <mutex>
#include <string>

namespace tolva {

class LastPublicIp {
 public:
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex);
    return address;
  }
  void Set(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex);
    address = value;
  }

 private:
  mutable std::mutex mutex;  // guards address
  std::string address;
};

}  // namespace tolva
