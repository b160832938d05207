/*
 * Asks the kernel, over a routing netlink socket, about one interface by name, then dumps the
 * family's addresses and keeps those of that interface. A small Socket owns the descriptor for one
 * call. read() sends the link request and waits for its answer, then sends the dump request and
 * gathers replies until the dump ends. One deadline, set at the start, covers every wait.
 */
#include "tolva/interface_reader.h"

#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tolva/out_of_memory.h"

namespace tolva {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel fills a dump's reads to the reader's buffer, up to 32 KiB.
constexpr size_t ReadBytes = 32 * 1024;

Error systemError(const char* what, int number) {
  return Error::Fail(std::string(what) + ": " + std::strerror(number));
}

class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of any child process started while the call runs.
  Socket() : fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd >= 0) close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Error Opened() const { return fd >= 0 ? Error() : systemError("netlink socket", errno); }

  Error Send(const std::string& request) const {
    for (;;) {
      // Anything short of the whole request counts as a failure, unless errno says the call was
      // interrupted.
      if (send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        return Error();
      }
      if (errno != EINTR) return systemError("netlink send", errno);
    }
  }

  // The messages of one read, waiting until `deadline` at most.
  Result<NetlinkReply> Receive(std::string& buffer, Clock::time_point deadline) const {
    for (;;) {
      // Milliseconds left, rounded down: with 0.9 ms left this is 0, and the call reports a
      // timeout rather than polling for zero time.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {{}, Error::Fail("netlink: no answer in time")};
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return {{}, systemError("netlink poll", errno)};
      // A poll that timed out or was interrupted goes round again, where the deadline check ends
      // the loop once time is up.
      if (ready <= 0) continue;
      buffer.resize(ReadBytes);
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      // The read does not block, so a wakeup with nothing to read gives EAGAIN and loops rather
      // than waiting past the deadline.
      const ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return {{}, systemError("netlink receive", errno)};
      }
      // A reply larger than the 32 KiB buffer has been cut by the kernel, so it is refused rather
      // than parsed as a partial answer.
      if (message.msg_flags & MSG_TRUNC) return {{}, Error::Fail("netlink: answer cut short")};
      return ParseNetlinkReply(std::string_view(buffer.data(), static_cast<size_t>(got)));
    }
  }

 private:
  int fd;
};

Result<InterfaceState> read(std::string_view name, bool v6) {  // IPv6 or IPv4
  InterfaceState state;
  // One deadline covers both exchanges, so the whole call ends within ReadLimit.
  const Clock::time_point deadline = Clock::now() + ReadLimit;
  const Socket socket;
  if (Error err = socket.Opened()) return {{}, err};
  std::string buffer;

  if (Error err = socket.Send(LinkRequest(name, 1))) return {{}, err};
  uint32_t index = 0;
  for (bool answered = false; !answered;) {
    Result<NetlinkReply> reply = socket.Receive(buffer, deadline);
    if (reply.Err) return {{}, reply.Err};
    if (reply.Value.Acknowledged) {
      // ENODEV is how the kernel answers an unknown name; it comes back as Found false with no
      // error.
      if (reply.Value.ErrorNumber == ENODEV) return {std::move(state), Error()};
      return {{}, systemError("netlink: the interface", reply.Value.ErrorNumber)};
    }
    for (const InterfaceLink& link : reply.Value.Links) {
      index = link.Index;
      state.Found = true;
      state.Up = link.Flags & IFF_UP;
      answered = true;
    }
  }

  // The dump lists the addresses of every interface, hence the filter below by the index the link
  // reply gave.
  if (Error err = socket.Send(AddressDumpRequest(v6 ? AF_INET6 : AF_INET, 2))) return {{}, err};
  for (bool done = false; !done;) {
    Result<NetlinkReply> reply = socket.Receive(buffer, deadline);
    if (reply.Err) return {{}, reply.Err};
    if (reply.Value.Acknowledged && reply.Value.ErrorNumber != 0) {
      return {{}, systemError("netlink: the addresses", reply.Value.ErrorNumber)};
    }
    for (InterfaceAddress& a : reply.Value.Addresses) {
      if (a.Index == index && a.Address.V6 == v6 && !a.Removed) {
        state.Addresses.push_back(std::move(a));
      }
    }
    // The dump ends on its done message or on an acknowledgement whose error number is 0.
    done = reply.Value.Done || reply.Value.Acknowledged;
  }
  return {std::move(state), Error()};
}

}  // namespace

Result<InterfaceState> ReadInterface(std::string_view name, IpFamily family) {
  return OutOfMemoryAsError([&] { return read(name, family == IpFamily::V6); });
}

}  // namespace tolva
