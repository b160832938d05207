/*
 * Tests ParseNetlinkReply and the two request builders against byte strings laid out here as the
 * kernel lays them out. padded, bytesOf, attribute, message and addressMessage build headers and
 * bodies, each padded to four bytes. The tests cover reading addresses, links, DONE and ERROR;
 * skipping kinds the parser does not know; refusing each kind of bad length; passing parsed
 * addresses to ChooseInterfaceAddress; and the layout of both requests.
 */
#include "tolva/netlink_message.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>

#include "tolva/address_choice.h"

namespace tolva {
namespace {

// Pads with NULs up to a multiple of four, so 9 bytes become 12, the alignment the parser steps
// by.
std::string padded(std::string bytes) {
  bytes.resize((bytes.size() + 3) & ~size_t{3}, '\0');
  return bytes;
}

template <typename T>
std::string bytesOf(const T& value) {
  // The value's raw bytes in host byte order, which is the order the parser reads.
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string attribute(uint16_t type, const std::string& data) {
  rtattr header{};
  // rta_len counts the header and data but not the padding added after them.
  header.rta_len = static_cast<uint16_t>(sizeof header + data.size());
  header.rta_type = type;
  return padded(bytesOf(header) + data);
}

// NLM_F_MULTI is the default, as in dump replies; the error messages pass 0. nlmsg_len leaves out
// the padding.
std::string message(uint16_t type, const std::string& body, uint16_t flags = NLM_F_MULTI) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(sizeof header + body.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  return padded(bytesOf(header) + body);
}

std::string addressBytes(int family, const char* text) {
  unsigned char out[16];
  EXPECT_EQ(inet_pton(family, text, out), 1) << text;
  // inet_pton fills 4 bytes for IPv4 and 16 for IPv6; only those are kept.
  return std::string(reinterpret_cast<const char*>(out), family == AF_INET6 ? 16 : 4);
}

std::string addressMessage(int family, uint32_t index, uint8_t flags, const std::string& attrs,
                           uint16_t type = RTM_NEWADDR) {
  ifaddrmsg body{};
  body.ifa_family = static_cast<uint8_t>(family);
  body.ifa_flags = flags;
  body.ifa_index = index;
  // The body is padded to four before the attributes, which is where the parser looks for them.
  return message(type, padded(bytesOf(body)) + attrs);
}

std::string u32(uint32_t value) { return bytesOf(value); }

// Messages of several kinds in one buffer read into one reply, each list in the order sent.
TEST(NetlinkReply, ReadsAddressesLinksAndTheEnd) {
  ifa_cacheinfo lifetimes{};
  lifetimes.ifa_prefered = 600;
  lifetimes.ifa_valid = 1200;
  ifinfomsg link{};
  link.ifi_index = 7;
  link.ifi_flags = IFF_UP | IFF_RUNNING;
  const std::string bytes =
      // A point-to-point link: IFA_ADDRESS is the far end, IFA_LOCAL ours.
      addressMessage(AF_INET, 7, IFA_F_SECONDARY,
                     attribute(IFA_ADDRESS, addressBytes(AF_INET, "10.64.0.1")) +
                         attribute(IFA_LOCAL, addressBytes(AF_INET, "100.128.4.5")) +
                         attribute(IFA_LABEL, std::string("ppp0\0", 5))) +
      // IFA_FLAGS carries the bits beyond the first eight.
      addressMessage(AF_INET6, 3, 0,
                     attribute(IFA_ADDRESS, addressBytes(AF_INET6, "2400:cb00::5")) +
                         attribute(IFA_FLAGS, u32(IFA_F_MANAGETEMPADDR | IFA_F_DEPRECATED)) +
                         attribute(IFA_CACHEINFO, bytesOf(lifetimes))) +
      addressMessage(AF_INET6, 3, IFA_F_PERMANENT,
                     attribute(IFA_ADDRESS, addressBytes(AF_INET6, "2400:cb00::6")), RTM_DELADDR) +
      message(RTM_NEWLINK, padded(bytesOf(link)) +
                               attribute(IFLA_IFNAME, std::string("ppp0\0", 5)) +
                               attribute(IFLA_MTU, u32(1492))) +
      message(NLMSG_DONE, u32(0));
  const Result<NetlinkReply> reply = ParseNetlinkReply(bytes);
  ASSERT_FALSE(reply.Err) << reply.Err.Message();
  const NetlinkReply& r = reply.Value;
  ASSERT_EQ(r.Addresses.size(), 3u);
  // With both attributes present, IFA_LOCAL is the address kept rather than the far end from
  // IFA_ADDRESS.
  EXPECT_EQ(CanonicalText(r.Addresses[0].Address), "100.128.4.5");
  EXPECT_FALSE(r.Addresses[0].Address.V6);
  EXPECT_EQ(r.Addresses[0].Index, 7u);
  // There is no IFA_FLAGS here, so the 8-bit header flags stand.
  EXPECT_EQ(r.Addresses[0].Flags, uint32_t{IFA_F_SECONDARY});
  // The label loses its terminating NUL.
  EXPECT_EQ(r.Addresses[0].Label, "ppp0");
  // No IFA_CACHEINFO, so the lifetime keeps its default.
  EXPECT_EQ(r.Addresses[0].PreferredSeconds, ForeverSeconds);
  EXPECT_EQ(CanonicalText(r.Addresses[1].Address), "2400:cb00::5");
  // IFA_FLAGS replaces the header's 0 with bits the 8-bit field cannot hold.
  EXPECT_EQ(r.Addresses[1].Flags, uint32_t{IFA_F_MANAGETEMPADDR | IFA_F_DEPRECATED});
  EXPECT_EQ(r.Addresses[1].PreferredSeconds, 600u);
  EXPECT_FALSE(r.Addresses[1].Removed);
  // The RTM_DELADDR message is marked Removed.
  EXPECT_TRUE(r.Addresses[2].Removed);
  ASSERT_EQ(r.Links.size(), 1u);
  EXPECT_EQ(r.Links[0].Index, 7u);
  // IFLA_MTU is passed over; only the name is taken from the attributes.
  EXPECT_EQ(r.Links[0].Name, "ppp0");
  EXPECT_EQ(r.Links[0].Flags, uint32_t{IFF_UP | IFF_RUNNING});
  EXPECT_TRUE(r.Done);
  EXPECT_FALSE(r.Acknowledged);
}

// A no-op, a route message, an AF_PACKET address and an IPv4 address with only a label are all
// skipped without an error. The kernel's -ENODEV comes out as a positive ErrorNumber.
TEST(NetlinkReply, ReadsTheKernelsErrorAndSkipsWhatItDoesNotKnow) {
  nlmsgerr error{};
  error.error = -ENODEV;
  const std::string bytes =
      message(NLMSG_NOOP, "") + message(RTM_NEWROUTE, std::string(12, '\0')) +
      addressMessage(AF_PACKET, 1, 0, attribute(IFA_ADDRESS, "xy")) +
      addressMessage(AF_INET, 1, 0, attribute(IFA_LABEL, std::string("eth0\0", 5))) +  // no address
      message(NLMSG_ERROR, bytesOf(error), 0);
  const Result<NetlinkReply> reply = ParseNetlinkReply(bytes);
  ASSERT_FALSE(reply.Err) << reply.Err.Message();
  EXPECT_TRUE(reply.Value.Addresses.empty());
  EXPECT_TRUE(reply.Value.Acknowledged);
  EXPECT_EQ(reply.Value.ErrorNumber, ENODEV);
  EXPECT_FALSE(reply.Value.Done);
  // With no bytes, the loop never runs and nothing is left over, so the reply is empty and has no
  // error.
  const Result<NetlinkReply> empty = ParseNetlinkReply("");
  ASSERT_FALSE(empty.Err);
  EXPECT_TRUE(empty.Value.Addresses.empty() && !empty.Value.Done);
}

TEST(NetlinkReply, RefusesLengthsThatRunPastTheBytes) {
  const std::string good =
      addressMessage(AF_INET, 2, 0, attribute(IFA_LOCAL, addressBytes(AF_INET, "100.128.4.5")));
  // Overwrites only the first four bytes, nlmsg_len, and leaves the body as it was.
  const auto withLength = [&good](uint32_t length) {
    std::string bytes = good;
    std::memcpy(bytes.data(), &length, sizeof length);  // nlmsg_len
    return bytes;
  };
  ifaddrmsg body{};
  body.ifa_family = AF_INET;
  rtattr overlong{};
  overlong.rta_len = 64;
  overlong.rta_type = IFA_LOCAL;
  nlmsgerr error{};
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case breaks one rule in otherwise well-formed bytes. The error cases check the number
  // range: INT32_MIN cannot be negated, and a positive number is refused.
  const Case cases[] = {
      {"a header cut short", good.substr(0, 10)},
      {"a message cut short", good.substr(0, good.size() - 4)},
      {"a length shorter than the header", withLength(8)},
      {"a length past the bytes", withLength(static_cast<uint32_t>(good.size() + 4))},
      {"bytes after the last message", good + "abc"},
      {"an address message without its body", message(RTM_NEWADDR, std::string(4, '\0'))},
      {"an attribute past its message",
       message(RTM_NEWADDR, padded(bytesOf(body)) + bytesOf(overlong) + "1234")},
      {"an attribute shorter than its header",
       message(RTM_NEWADDR, padded(bytesOf(body)) + std::string("\x02\x00\x02\x00", 4))},
      {"an IPv4 address of sixteen bytes",
       addressMessage(AF_INET, 2, 0, attribute(IFA_LOCAL, std::string(16, '\1')))},
      {"an IPv6 address of four bytes",
       addressMessage(AF_INET6, 2, 0, attribute(IFA_ADDRESS, std::string(4, '\1')))},
      {"flags of two bytes", addressMessage(AF_INET6, 2, 0, attribute(IFA_FLAGS, "ab"))},
      {"lifetimes cut short", addressMessage(AF_INET6, 2, 0, attribute(IFA_CACHEINFO, "abcd"))},
      {"a link message without its body", message(RTM_NEWLINK, std::string(8, '\0'))},
      {"an error without its number", message(NLMSG_ERROR, "ab", 0)},
      // An errno the kernel never sends, whose negation overflows.
      {"an error number of INT32_MIN", message(NLMSG_ERROR, u32(0x80000000), 0)},
      {"a positive error number", message(NLMSG_ERROR, u32(5), 0)},
  };
  // Every case must fail; SCOPED_TRACE names the one that did not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(ParseNetlinkReply(c.bytes).Err);
  }
  // The same messages whole are read.
  EXPECT_FALSE(ParseNetlinkReply(good).Err);
  // A zeroed nlmsgerr is a plain acknowledgement and must parse, so the error cases above fail on
  // their length or number, not on their type.
  EXPECT_FALSE(ParseNetlinkReply(message(NLMSG_ERROR, bytesOf(error), 0)).Err);
}

// The choice made from the kernel's bytes: the flags beyond the first eight
// (IFA_FLAGS) and the lifetimes decide, and a point-to-point link's own end.
TEST(NetlinkReply, GivesTheChoiceWhatTheKernelSaid) {
  // Builds an ifa_cacheinfo with the given preferred lifetime and a valid lifetime twice as long.
  const auto lifetimes = [](uint32_t preferred) {
    ifa_cacheinfo info{};
    info.ifa_prefered = preferred;
    info.ifa_valid = preferred * 2;
    return bytesOf(info);
  };
  // Four IPv6 addresses: one temporary, one deprecated with a preferred lifetime of 0, one flagged
  // IFA_F_MANAGETEMPADDR with 3000 seconds left, and one plain with 2000. The expected choice is
  // the third.
  const std::string v6 =
      addressMessage(AF_INET6, 4, IFA_F_TEMPORARY,
                     attribute(IFA_ADDRESS, addressBytes(AF_INET6, "2400:cb00::1")) +
                         attribute(IFA_FLAGS, u32(IFA_F_TEMPORARY)) +
                         attribute(IFA_CACHEINFO, lifetimes(86000))) +
      // The 8-bit field says nothing; IFA_FLAGS says deprecated.
      addressMessage(AF_INET6, 4, 0,
                     attribute(IFA_ADDRESS, addressBytes(AF_INET6, "2400:cb00::2")) +
                         attribute(IFA_FLAGS, u32(IFA_F_DEPRECATED | IFA_F_MANAGETEMPADDR)) +
                         attribute(IFA_CACHEINFO, lifetimes(0))) +
      addressMessage(AF_INET6, 4, 0,
                     attribute(IFA_ADDRESS, addressBytes(AF_INET6, "2400:cb00::4")) +
                         attribute(IFA_FLAGS, u32(IFA_F_MANAGETEMPADDR)) +
                         attribute(IFA_CACHEINFO, lifetimes(3000))) +
      addressMessage(AF_INET6, 4, 0,
                     attribute(IFA_ADDRESS, addressBytes(AF_INET6, "2400:cb00::3")) +
                         attribute(IFA_FLAGS, u32(0)) + attribute(IFA_CACHEINFO, lifetimes(2000)));
  // An IPv4 address with both a far end and a local end; the expected choice is the local end.
  const std::string v4 =
      addressMessage(AF_INET, 9, 0,
                     attribute(IFA_ADDRESS, addressBytes(AF_INET, "100.64.0.1")) +
                         attribute(IFA_LOCAL, addressBytes(AF_INET, "100.128.7.7")));
  struct Case {
    std::string bytes;
    bool v6;
    const char* want;
  };
  const Case cases[] = {{v6, true, "2400:cb00::4"}, {v4, false, "100.128.7.7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Result<NetlinkReply> reply = ParseNetlinkReply(c.bytes);
    ASSERT_FALSE(reply.Err) << reply.Err.Message();
    // The parsed Addresses are passed on as they came, in the order parsed.
    const Result<std::string> chosen = ChooseInterfaceAddress({true, true, reply.Value.Addresses},
                                                              c.v6 ? IpFamily::V6 : IpFamily::V4);
    ASSERT_FALSE(chosen.Err) << chosen.Err.Message();
    EXPECT_EQ(chosen.Value, c.want);
  }
}

TEST(NetlinkRequest, AsksForOneLinkByNameAndForEveryAddressOfAFamily) {
  // A 9-character name gives an rta_len of 4+10 = 14, padded to 16. The total is 16 + 16 + 16 =
  // 48.
  const std::string link = LinkRequest("pppoe-wan", 5);
  ASSERT_GE(link.size(), sizeof(nlmsghdr) + sizeof(ifinfomsg) + sizeof(rtattr));
  nlmsghdr header;
  std::memcpy(&header, link.data(), sizeof header);
  EXPECT_EQ(header.nlmsg_len, link.size());
  EXPECT_EQ(link.size() % 4, 0u);
  EXPECT_EQ(header.nlmsg_type, RTM_GETLINK);
  // LinkRequest adds no flags of its own, so only NLM_F_REQUEST is set.
  EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);
  EXPECT_EQ(header.nlmsg_seq, 5u);
  rtattr attr;
  std::memcpy(&attr, link.data() + sizeof header + sizeof(ifinfomsg), sizeof attr);
  EXPECT_EQ(attr.rta_type, IFLA_IFNAME);
  // The length counts the name's NUL but not the padding after it.
  EXPECT_EQ(attr.rta_len, sizeof attr + 10);
  EXPECT_EQ(std::string(link.data() + sizeof header + sizeof(ifinfomsg) + sizeof attr, 10),
            std::string("pppoe-wan\0", 10));

  // A dump has no attributes: 16 header bytes plus an 8-byte ifaddrmsg, so 24 in all.
  const std::string dump = AddressDumpRequest(AF_INET6, 6);
  std::memcpy(&header, dump.data(), sizeof header);
  EXPECT_EQ(header.nlmsg_len, dump.size());
  EXPECT_EQ(header.nlmsg_type, RTM_GETADDR);
  // NLM_F_DUMP asks for every address of the family, not just one.
  EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(header.nlmsg_seq, 6u);
  ifaddrmsg body;
  std::memcpy(&body, dump.data() + sizeof header, sizeof body);
  EXPECT_EQ(body.ifa_family, AF_INET6);
}

}  // namespace
}  // namespace tolva
