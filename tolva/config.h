// tolva/config.h: the configuration file, read into the account and the records
// to keep up to date.
// GetIniConfig reads the file once at start-up and writes nothing anywhere. The
// Config it returns never changes afterwards, so any number of threads may read
// it at once without a lock.
#pragma once

#include <string>
#include <vector>

namespace tolva {

// One A record to keep pointed at this machine; neither field is ever empty.
struct DomainConfig {
  std::string Domain;  // the domain as DNSPod knows it
  std::string Prefix;  // the record's host name within the domain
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
// "common", and "domain" and "prefix" from each section named "domain<label>"
// (any label of at least one character). A section that lacks either of its
// two values is left out. Never fails: a missing or unreadable file, also one
// larger than kestin::MaxDataBytes (16 MiB) whatever its size says, gives a
// Config for which Empty is true.
Config GetIniConfig(const std::string& path);

}  // namespace tolva
