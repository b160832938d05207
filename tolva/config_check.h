// tolva/config_check.h: what tolva would make of a configuration file, said in
// plain words for the person who wrote it.
// CheckConfigFile loads the file as GetIniConfig does and builds its Config by
// the same rules (ConfigFromDocument), so that what it reports is what tolva
// itself would do; beside that it says why each part that tolva leaves out is
// left out, and what looks like a mistake. It never shows the token's secret:
// only its length and its shape. Pure apart from reading the file; safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolva/config.h"
#include "tolva/finding.h"

namespace tolva {

struct ConfigCheck {
  Config Loaded;  // what tolva would run with; Empty() when it would end at once
  // A token is set, and its id and secret are of no shape that DNSPod could
  // take: a login with them is worth trying.
  bool CanLogIn = false;
  std::vector<Finding> Findings;  // the file, the token, then the sections in file order
};

// Reads and explains the file at `path`. Never fails: a file that cannot be
// read is itself a finding, as it is an empty Config for tolva.
ConfigCheck CheckConfigFile(const std::string& path);

// The name DNSPod shows for a record: `prefix`.`domain`, or the domain itself
// for the apex "@".
std::string RecordName(std::string_view prefix, std::string_view domain);

// `text` double-quoted as the usage text quotes (unprintable characters
// escaped, so that a finding stays one line), cut after 64 bytes.
std::string Shown(std::string_view text);

}  // namespace tolva
