// tolva/cycle.h: one update cycle.
// A cycle makes one walk per address family, the A records first, then the
// AAAA records. A walk asks for the public address of its family; when it
// differs from the address that the family's last successful update
// published, it re-points every configured record of the family in order and
// logs one line for each, then hands the names it re-pointed and those that
// failed to the on_change runner, if there is one; otherwise it logs that
// nothing changed. A failed
// lookup ends that walk without a line; the other walk still runs. A family
// without configured records makes no request at all. Cycles may overlap: all
// they share (config, client, logger, LastPublicIp) is safe for that.
#pragma once

#include <functional>
#include <string>

#include "tolva/config.h"
#include "tolva/dnspod.h"
#include "tolva/error.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"
#include "tolva/on_change.h"

namespace tolva {

// What the AAAA walk reaches: its own lookup and its own last address.
struct Ipv6Services {
  std::function<Result<std::string>()> LookupAddress;  // the public IPv6 address, canonical text
  LastPublicIp& Last;                                  // what the AAAA records last published
};

// What a cycle reaches beyond the client and the configuration.
struct CycleServices {
  std::function<Result<std::string>()> LookupAddress;  // the public address, canonical text
  Logger& Log;
  LastPublicIp& Last;  // what the A records last published
  // Without it the cycle leaves the AAAA records alone.
  const Ipv6Services* Ipv6 = nullptr;
  // Given: a walk that tried records hands it what it did, after its last line.
  OnChangeRunner* OnChange = nullptr;
};

void UpdateDnspodRecords(DNSPod& client, const Config& config, const CycleServices& services);

// The three log messages, without the time stamp.
std::string UnchangedMessage(const std::string& address);
std::string UpdatedMessage(const std::string& address, const DomainConfig& record);
std::string FailedMessage(const std::string& address, const DomainConfig& record);

}  // namespace tolva
