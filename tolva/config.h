// tolva/config.h: the configuration file, read into the account and the records
// to keep up to date.
// GetIniConfig reads the file once at start-up and writes nothing anywhere. The
// Config it returns never changes afterwards, so any number of threads may read
// it at once without a lock.
#pragma once

#include <string>
#include <vector>

#include "tolva/ip_family.h"

namespace tolva {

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

  // True when the configuration cannot be used: no token or no record.
  bool Empty() const;
};

// The configuration in the INI file at `path`: "id" and "token" from the section
// "common", and "domain", "prefix" and "type" from each section named
// "domain<label>" (any label of at least one character). "type" is "A" or
// "AAAA" in any ASCII letter case; absent or empty means "A". A section that
// lacks "domain" or "prefix", or has another type, is left out. Never fails: a
// missing or unreadable file, also one larger than kestin::MaxDataBytes
// (16 MiB) whatever its size says, gives a Config for which Empty is true.
Config GetIniConfig(const std::string& path);

}  // namespace tolva
