// tolva/cycle.h: one update cycle.
// A cycle makes one walk per family it is handed, in that order (the A records
// first, then the AAAA records). A walk asks the family's lookup for the
// public address; when it differs from the address that the family's last
// successful update published, it re-points every configured record of the
// family in order and logs one line for each, then hands the names it
// re-pointed and those that failed to the on_change runner, if there is one;
// otherwise it logs that nothing changed. A failed lookup ends that walk without a line; the other
// walks still run. A family without configured records makes no request at all. Cycles may overlap:
// all they share (config, client, logger, LastPublicIp, the lookups) is safe for that.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolva/config.h"
#include "tolva/dnspod.h"
#include "tolva/ip_family.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"
#include "tolva/on_change.h"
#include "tolva/public_ip.h"

namespace tolva {

// One family's walk: where its address comes from.
struct FamilyWalk {
  IpFamily Family;
  AddressLookup Lookup;
};

// What a cycle reaches beyond the client and the configuration.
struct CycleServices {
  std::vector<FamilyWalk> Walks;  // walked in this order
  Logger& Log;
  LastPublicIp& Last;
  // Given: a walk that tried records hands it what it did, after its last line.
  OnChangeRunner* OnChange = nullptr;
};

// What one walk did, for a walk that re-pointed records (none when the lookup
// failed, nothing changed, or the family has no records): the address and each
// record of the family, in configuration order, with whether it was updated.
struct WalkOutcome {
  struct Record {
    const DomainConfig* Config;  // an entry of the walked Config's DomainList
    bool Updated;
  };
  IpFamily Family = IpFamily::V4;
  std::string Address;
  std::vector<Record> Records;
};

// One walk of `walk.Family`'s records; a failure to allocate ends it as if
// the lookup had failed, so the next tick walks again.
std::optional<WalkOutcome> WalkFamily(DNSPod& client, const Config& config, const FamilyWalk& walk,
                                      Logger& log, LastPublicIp& last);

// Every walk of `services`, in order.
void UpdateDnspodRecords(DNSPod& client, const Config& config, const CycleServices& services);

// The three log messages, without the time stamp.
std::string UnchangedMessage(const std::string& address);
std::string UpdatedMessage(const std::string& address, const DomainConfig& record);
std::string FailedMessage(const std::string& address, const DomainConfig& record);

}  // namespace tolva
