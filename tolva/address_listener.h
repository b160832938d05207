// tolva/address_listener.h: a change of a configured interface's address,
// published within seconds rather than at the next tick.
// The listener's thread waits on a routing netlink socket subscribed to the
// kernel's address announcements (RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
// as the watches need). An announcement for a watched interface opens a
// window of Settings::Quiet; what else comes within it joins it, and at its
// end each watched family's address is read again. When one differs from what
// the listener last read and from what its family last published, the
// listener runs a cycle of the families that changed itself, on its own
// thread, beside the ticks. So a
// burst of changes makes one cycle, and lifetimes that the kernel refreshes
// (an announcement for the same address) make none. A socket lost or
// overflowed is opened again and the addresses read again; until it can be
// opened, a try every Settings::Retry, and the ticks alone carry on. Nothing
// else wakes the thread.
// Made by the schedule before the first cycle; its destructor stops and joins
// the thread, waiting for a cycle under way.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tolva/error.h"
#include "tolva/ip_family.h"
#include "tolva/last_public_ip.h"
#include "tolva/schedule_period.h"

namespace tolva {

class AddressListener {
 public:
  struct Watch {
    std::string Interface;
    IpFamily Family = IpFamily::V4;
    // The family's address now, without a log line (InterfaceSource::Peek).
    std::function<Result<std::string>()> Read;
  };
  struct Settings {
    std::chrono::milliseconds Quiet{1000};
    std::chrono::milliseconds Retry = SchedulePeriod;
  };

  // A cycle of the families whose address changed, in IpFamilies' order.
  using Cycle = std::function<void(const std::vector<IpFamily>& families)>;

  // Starts the thread; without one to be had (or watches), listens to
  // nothing. `last` is what each family last published.
  AddressListener(std::vector<Watch> watches, const LastPublicIp& last, Cycle cycle,
                  Settings settings);
  ~AddressListener();
  AddressListener(const AddressListener&) = delete;
  AddressListener& operator=(const AddressListener&) = delete;

  bool Listening() const { return thread.joinable(); }

 private:
  void run();
  bool openSocket();
  bool watched(const std::string& bytes) const;
  bool wait(int fd, int timeoutMs) const;
  void checkAndCycle();

  const std::vector<Watch> watches;
  const LastPublicIp& last;
  const Cycle cycle;
  const Settings settings;
  int stopFd = -1;                // an eventfd, written once to stop the thread
  int fd = -1;                    // the subscribed socket, the thread's own
  std::vector<std::string> seen;  // per watch, the address last read; the thread's own
  std::thread thread;
};

}  // namespace tolva
