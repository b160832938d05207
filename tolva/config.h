// tolva/config.h: the configuration file, read into the account and the records
// to keep up to date.
// GetIniConfig reads the file once at start-up and writes nothing anywhere. The
// Config it returns never changes afterwards, so any number of threads may read
// it at once without a lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestin/kestin.h"
#include "tolva/error.h"
#include "tolva/ip_family.h"

namespace tolva {

// The longest interface name the kernel takes, in bytes (IFNAMSIZ less its NUL).
inline constexpr size_t MaxInterfaceName = 15;

// One record to keep pointed at this machine; Domain and Prefix are never empty.
struct DomainConfig {
  std::string Domain;  // the domain as DNSPod knows it
  std::string Prefix;  // the record's host name within the domain
  // A follows the public IPv4 address, AAAA the public IPv6 address.
  IpFamily Family = IpFamily::V4;
};

struct Config {
  // The token's ID, ",", and the token's text; empty when either is missing.
  std::string LoginToken;
  // The records, in the order in which their sections first turn up in the file.
  std::vector<DomainConfig> DomainList;
  // The program to run after a walk that re-pointed or failed to re-point a
  // record, as written in the file; empty: none.
  std::string OnChange = {};
  // The interface whose address each family's records follow; empty: the
  // family's echo service.
  PerFamily<std::string> Interfaces{};
  // What makes the file wrong, for the user to read; empty when nothing does.
  std::string Problem{};

  // True when the configuration cannot be used: no token or no record.
  bool Empty() const;
};

// The section that holds the token, and the pattern that a record section's
// whole name matches.
inline constexpr char CommonSection[] = "common";
inline constexpr char RecordSectionPattern[] = "^domain<.+>$";
// The keys that are read: of the common section, and of each record section.
inline const std::vector<std::string> CommonKeys = {"id", "token", "ipv4_interface",
                                                    "ipv6_interface", "on_change"};
inline const std::vector<std::string> RecordKeys = {"domain", "prefix", "type"};

// One record section as the loader read it, taken or left out.
struct RecordSection {
  std::string Name;                      // "domain<label>"
  std::string Domain, Prefix, TypeText;  // as read; empty when absent
  std::optional<IpFamily> Family;        // none: a type that is not kept
  bool Taken = false;                    // it became an entry of DomainList
};
using SectionObserver = std::function<void(const RecordSection&)>;

// The Config that the loaded document `ini` gives, by the rules below. When
// `observe` is set, it is called for every record section, in order, with
// what was made of it, so that a caller can say why a section is left out;
// the Config is the same with or without it.
Config ConfigFromDocument(const kestin::Kestin& ini, const SectionObserver& observe = nullptr);

// The configuration in the INI file at `path`: "id" and "token" from the section
// "common", and "domain", "prefix" and "type" from each section named
// "domain<label>" (any label of at least one character). "type" is "A" or
// "AAAA" in any ASCII letter case; absent or empty means "A". A section that
// lacks "domain" or "prefix", or has another type, is left out.
// Each family's InterfaceKey of "common" ("ipv4_interface", "ipv6_interface")
// names an interface; a name longer than the kernel allows (MaxInterfaceName
// bytes) sets Problem. Never fails: a
// missing or unreadable file, also one larger than kestin::MaxDataBytes
// (16 MiB) whatever its size says, gives a Config for which Empty is true.
// "on_change" in "common" gives OnChange.
Config GetIniConfig(const std::string& path);

// What in a usable configuration stops tolva from starting: an OnChange that
// is not an absolute path (tolva has no folder of its own that a relative one
// could be taken from: it may be started from anywhere). The message names the
// key and the value.
Error CheckConfig(const Config& config);

}  // namespace tolva
