#include "tolva/address_listener.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "tolva/netlink_message.h"

namespace tolva {
namespace {

using Clock = std::chrono::steady_clock;

// Announcements come one address to a message; a read takes what has queued.
constexpr size_t ReadBytes = 32 * 1024;

int millisecondsUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

AddressListener::AddressListener(std::vector<Watch> watchList, const LastPublicIp& published,
                                 Cycle cycleTask, Settings settingsGiven)
    : watches(std::move(watchList)),
      last(published),
      cycle(std::move(cycleTask)),
      settings(settingsGiven),
      seen(watches.size()) {
  if (watches.empty()) return;
  stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return;
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::exception&) {
    // No thread to be had: the ticks alone carry on.
  }
}

AddressListener::~AddressListener() {
  if (thread.joinable()) {
    const uint64_t one = 1;
    while (write(stopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread.join();
  }
  if (stopFd >= 0) close(stopFd);
  if (fd >= 0) close(fd);
}

bool AddressListener::openSocket() {
  fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return false;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  for (const Watch& w : watches)
    address.nl_groups |= w.Family == IpFamily::V6 ? RTMGRP_IPV6_IFADDR : RTMGRP_IPV4_IFADDR;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  close(fd);
  fd = -1;
  return false;
}

// True when the stop came; otherwise `fd` (when open) has something to read
// or `timeoutMs` (-1: none) passed.
bool AddressListener::wait(int socketFd, int timeoutMs) const {
  pollfd p[2] = {{stopFd, POLLIN, 0}, {socketFd, POLLIN, 0}};
  const int ready = poll(p, socketFd >= 0 ? 2 : 1, timeoutMs);
  return ready > 0 && (p[0].revents & POLLIN);
}

bool AddressListener::watched(const std::string& bytes) const {
  const Result<NetlinkReply> reply = ParseNetlinkReply(bytes);
  if (reply.Err) return true;  // cannot tell: a look costs little
  for (const InterfaceAddress& a : reply.Value.Addresses) {
    char name[IF_NAMESIZE] = {};
    // An IPv4 announcement carries the interface's name (or an alias's
    // label); an IPv6 one only its index. An interface gone has no name.
    const bool named = !a.Label.empty() || if_indextoname(a.Index, name) != nullptr;
    const std::string interface = !a.Label.empty() ? a.Label.substr(0, a.Label.find(':')) : name;
    for (const Watch& w : watches) {
      if ((w.Family == IpFamily::V6) == a.Address.V6 && (!named || interface == w.Interface)) {
        return true;
      }
    }
  }
  return false;
}

void AddressListener::checkAndCycle() {
  PerFamily<bool> changed;
  for (size_t i = 0; i < watches.size(); ++i) {
    const Result<std::string> now = watches[i].Read();
    const std::string address = now.Err ? std::string() : now.Value;
    const IpFamily family = watches[i].Family;
    if (!address.empty() && address != seen[i] && address != last.Get(family)) {
      changed[family] = true;
    }
    seen[i] = address;
  }
  std::vector<IpFamily> families;
  for (const IpFamily family : IpFamilies) {
    if (changed[family]) families.push_back(family);
  }
  if (families.empty()) return;
  try {
    cycle(families);
  } catch (...) {
    // As on the ticker's threads: a cycle that could not go on ends alone.
  }
}

void AddressListener::run() {
  std::string buffer;
  bool opened = false;
  for (;;) {
    bool look = false;
    if (fd < 0) {
      if (!openSocket()) {
        if (wait(-1, static_cast<int>(settings.Retry.count()))) return;
        continue;
      }
      // While no socket listened, a change could have gone by unheard; not
      // so before the first, when the first cycle is under way.
      look = opened;
      opened = true;
    }
    if (!look) {
      if (wait(fd, -1)) return;
    }
    // What has come, and, after the first announcement for a watched
    // interface, whatever follows within the quiet window.
    Clock::time_point deadline{};
    bool windowOpen = look;
    if (look) deadline = Clock::now() + settings.Quiet;
    for (;;) {
      buffer.resize(ReadBytes);
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN) {
        // Overflowed (ENOBUFS: announcements lost) or broken: open anew, and
        // look, since a change may be among what was lost.
        close(fd);
        fd = -1;
        if (!openSocket()) break;
        if (!windowOpen) deadline = Clock::now() + settings.Quiet;
        windowOpen = true;
        continue;
      }
      if (got > 0 && !windowOpen && watched(buffer.substr(0, static_cast<size_t>(got)))) {
        windowOpen = true;
        deadline = Clock::now() + settings.Quiet;
      }
      if (got > 0) continue;   // drain what has queued
      if (!windowOpen) break;  // nothing of ours: back to waiting
      const int left = millisecondsUntil(deadline);
      if (left == 0) break;
      if (wait(fd, left)) return;
    }
    if (windowOpen) checkAndCycle();
  }
}

}  // namespace tolva
