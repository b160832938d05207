/*
 * Reads routing netlink replies into a NetlinkReply and builds the GETLINK and GETADDR requests.
 * parse() walks the messages one header at a time, checks each length against the bytes left, and
 * passes each payload by type to readAddress() or readLink(). Each of those copies its fixed
 * header out, splits the rest with attributes(), and appends one entry to the reply they share. A
 * failed length or size check ends the whole parse with an Error, while unknown message types and
 * attributes are skipped. request() lays out header, body and attributes with the same four-byte
 * alignment that the parser steps over.
 */
#include "tolva/netlink_message.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "tolva/out_of_memory.h"

namespace tolva {
namespace {

// The kernel's macros (NLMSG_NEXT, RTA_DATA...) walk the buffer through cast
// pointers and trust its lengths; this walk copies each header out and checks
// each length against what is left.
constexpr size_t align(size_t n) { return (n + NLMSG_ALIGNTO - 1) & ~size_t{NLMSG_ALIGNTO - 1}; }

// Copies the first sizeof(T) bytes into a value, so no misaligned pointer into the buffer is ever
// made. The caller must first check that `bytes` holds that many, as each call in this file does.
template <typename T>
T copyOut(std::string_view bytes) {
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// Data points into the caller's buffer, so an Attribute is valid only while those bytes are.
struct Attribute {
  uint16_t Type;
  std::string_view Data;
};

// The attributes in `bytes`, or nullopt when a length runs past them.
std::optional<std::vector<Attribute>> attributes(std::string_view bytes) {
  std::vector<Attribute> out;
  // Fewer bytes left than one header, such as trailing padding, ends the walk without an error.
  while (bytes.size() >= sizeof(rtattr)) {
    const auto header = copyOut<rtattr>(bytes);
    // rta_len counts the header itself. A value smaller than the header, or larger than what is
    // left, fails the whole list.
    if (header.rta_len < sizeof(rtattr) || header.rta_len > bytes.size()) return std::nullopt;
    // NLA_TYPE_MASK clears the nested and byte-order flag bits, so a flagged attribute still
    // matches its plain type.
    out.push_back({static_cast<uint16_t>(header.rta_type & NLA_TYPE_MASK),
                   bytes.substr(sizeof(rtattr), header.rta_len - sizeof(rtattr))});
    // Steps by the aligned length, so an rta_len of 9 moves on 12 bytes. The min lets a last
    // attribute whose padding is missing end the walk instead of running past the end.
    bytes.remove_prefix(std::min(bytes.size(), align(header.rta_len)));
  }
  return out;
}

// A NUL-terminated name, up to its NUL.
std::string nameOf(std::string_view data) { return std::string(data.substr(0, data.find('\0'))); }

// Appends one InterfaceAddress. A family other than IPv4 or IPv6, or a message with no address
// attribute, is skipped without an error; a bad length or size fails.
Error readAddress(std::string_view payload, bool removed, NetlinkReply& reply) {
  if (payload.size() < sizeof(ifaddrmsg)) return Error::Fail("netlink: short address message");
  const auto message = copyOut<ifaddrmsg>(payload);
  if (message.ifa_family != AF_INET && message.ifa_family != AF_INET6) return Error();
  const bool v6 = message.ifa_family == AF_INET6;
  const std::optional<std::vector<Attribute>> attrs =
      attributes(payload.substr(std::min(payload.size(), align(sizeof(ifaddrmsg)))));
  if (!attrs) return Error::Fail("netlink: bad address attribute");
  InterfaceAddress entry;
  entry.Index = message.ifa_index;
  // The 8-bit header flags are the fallback; an IFA_FLAGS attribute overwrites them with all 32
  // bits.
  entry.Flags = message.ifa_flags;
  entry.Removed = removed;
  entry.Address.V6 = v6;
  std::optional<std::string_view> local, address;
  for (const Attribute& a : *attrs) {
    switch (a.Type) {
      case IFA_LOCAL:
        local = a.Data;
        break;
      case IFA_ADDRESS:
        address = a.Data;
        break;
      case IFA_LABEL:
        entry.Label = nameOf(a.Data);
        break;
      case IFA_FLAGS:
        if (a.Data.size() < sizeof(uint32_t)) return Error::Fail("netlink: short flags");
        entry.Flags = copyOut<uint32_t>(a.Data);
        break;
      case IFA_CACHEINFO:
        if (a.Data.size() < sizeof(ifa_cacheinfo)) return Error::Fail("netlink: short lifetimes");
        // Only the preferred lifetime is kept. Without IFA_CACHEINFO it stays at ForeverSeconds.
        entry.PreferredSeconds = copyOut<ifa_cacheinfo>(a.Data).ifa_prefered;
        break;
      default:
        break;
    }
  }
  // Both attributes are collected before this point, so IFA_LOCAL wins whichever order they came
  // in.
  const std::optional<std::string_view> own = local ? local : address;
  if (!own) return Error();  // no address to speak of
  // An IPv4 address must be 4 bytes and an IPv6 address 16.
  if (own->size() != (v6 ? 16u : 4u)) return Error::Fail("netlink: address of the wrong size");
  std::memcpy(entry.Address.Bytes.data(), own->data(), own->size());
  reply.Addresses.push_back(std::move(entry));
  return Error();
}

// Appends one InterfaceLink. When IFLA_IFNAME appears more than once, the last one gives the name.
// Other attributes are ignored, but their lengths are still checked.
Error readLink(std::string_view payload, NetlinkReply& reply) {
  if (payload.size() < sizeof(ifinfomsg)) return Error::Fail("netlink: short link message");
  const auto message = copyOut<ifinfomsg>(payload);
  const std::optional<std::vector<Attribute>> attrs =
      attributes(payload.substr(std::min(payload.size(), align(sizeof(ifinfomsg)))));
  if (!attrs) return Error::Fail("netlink: bad link attribute");
  InterfaceLink link;
  link.Index = static_cast<uint32_t>(message.ifi_index);
  link.Flags = message.ifi_flags;
  for (const Attribute& a : *attrs) {
    if (a.Type == IFLA_IFNAME) link.Name = nameOf(a.Data);
  }
  reply.Links.push_back(std::move(link));
  return Error();
}

// Builds one reply from every message in order. The first bad message discards everything read so
// far.
Result<NetlinkReply> parse(std::string_view bytes) {
  NetlinkReply reply;
  while (bytes.size() >= sizeof(nlmsghdr)) {
    const auto header = copyOut<nlmsghdr>(bytes);
    // nlmsg_len includes the header, so a value below 16 or beyond the buffer cannot be a message.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size()) {
      return {{}, Error::Fail("netlink: message length past the buffer")};
    }
    const std::string_view payload =
        bytes.substr(sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr));
    // Moves past the message before handling it. The min lets a final message with no padding
    // leave the buffer empty.
    bytes.remove_prefix(std::min(bytes.size(), align(header.nlmsg_len)));
    Error err;
    switch (header.nlmsg_type) {
      case NLMSG_DONE:
        reply.Done = true;
        break;
      case NLMSG_ERROR: {
        if (payload.size() < sizeof(int32_t)) return {{}, Error::Fail("netlink: short error")};
        // The kernel sends 0 or a negated errno, which is below 4096.
        const int32_t number = copyOut<int32_t>(payload);
        // Keeping the number between -4095 and 0 means negating it below cannot overflow;
        // INT32_MIN is refused here.
        if (number > 0 || number < -4095) return {{}, Error::Fail("netlink: bad error number")};
        // Also set for a plain acknowledgement, whose number is 0.
        reply.Acknowledged = true;
        reply.ErrorNumber = -number;
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR:
        err = readAddress(payload, header.nlmsg_type == RTM_DELADDR, reply);
        break;
      case RTM_NEWLINK:
        err = readLink(payload, reply);
        break;
      default:
        break;
    }
    if (err) return {{}, err};
  }
  // Trailing bytes too few for a header fail the parse, whereas the attribute walk ignores them.
  if (!bytes.empty()) return {{}, Error::Fail("netlink: bytes after the last message")};
  return {std::move(reply), Error()};
}

// One request: the header, the fixed part `body`, then the attributes.
template <typename Body>
std::string request(uint16_t type, uint16_t flags, uint32_t sequence, const Body& body,
                    std::string_view attributes = {}) {
  nlmsghdr header{};
  // The length covers the header, the body padded to four bytes, and the attributes as given,
  // which callers pass already padded.
  header.nlmsg_len = static_cast<uint32_t>(sizeof header + align(sizeof body) + attributes.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  header.nlmsg_seq = sequence;
  // Zero-filled, so the padding after the body is NUL.
  std::string out(header.nlmsg_len, '\0');
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + sizeof header, &body, sizeof body);
  if (!attributes.empty()) {
    std::memcpy(out.data() + sizeof header + align(sizeof body), attributes.data(),
                attributes.size());
  }
  return out;
}

}  // namespace

Result<NetlinkReply> ParseNetlinkReply(std::string_view bytes) {
  return OutOfMemoryAsError([&] { return parse(bytes); });
}

std::string LinkRequest(std::string_view name, uint32_t sequence) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  // IFLA_IFNAME, the name and its NUL, padded to the next four bytes.
  rtattr attr{};
  // rta_len counts the header, the name and its NUL, but not the padding: "eth0" gives 4+4+1 = 9,
  // padded to 12.
  attr.rta_len = static_cast<uint16_t>(sizeof attr + name.size() + 1);
  attr.rta_type = IFLA_IFNAME;
  std::string attribute(align(attr.rta_len), '\0');
  std::memcpy(attribute.data(), &attr, sizeof attr);
  std::memcpy(attribute.data() + sizeof attr, name.data(), name.size());
  // Flags 0 asks for a single link rather than a dump.
  return request(RTM_GETLINK, 0, sequence, body, attribute);
}

std::string AddressDumpRequest(int family, uint32_t sequence) {
  ifaddrmsg body{};
  // Only the low 8 bits of `family` are kept in ifa_family.
  body.ifa_family = static_cast<uint8_t>(family);
  return request(RTM_GETADDR, NLM_F_DUMP, sequence, body);
}

}  // namespace tolva
