// tolva/cycle.h: one update cycle.
// A cycle asks for the public address; when it differs from the address that
// the last successful update published, it re-points every configured record in
// order and logs one line for each; otherwise it logs that nothing changed. A
// failed address lookup ends the cycle without a line. Cycles may overlap: all
// they share (config, client, logger, LastPublicIp) is safe for that.
#pragma once

#include <functional>
#include <string>

#include "tolva/config.h"
#include "tolva/dnspod.h"
#include "tolva/error.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"

namespace tolva {

// What a cycle reaches beyond the client and the configuration.
struct CycleServices {
  std::function<Result<std::string>()> LookupAddress;  // the public address, canonical text
  Logger& Log;
  LastPublicIp& Last;
};

void UpdateDnspodRecords(DNSPod& client, const Config& config, const CycleServices& services);

// The three log messages, without the time stamp.
std::string UnchangedMessage(const std::string& address);
std::string UpdatedMessage(const std::string& address, const DomainConfig& record);
std::string FailedMessage(const std::string& address, const DomainConfig& record);

}  // namespace tolva
