// tolva/check_verdict.h: the last line of the configuration check and the
// status it ends with. Pure functions, safe from any thread.
#pragma once

#include "tolva/config_check.h"
#include "tolva/finding.h"
#include "tolva/network_check.h"

namespace tolva {

struct Verdict {
  Finding Last;        // whether tolva would run with the file, and update
  int ExitStatus = 1;  // 0: it would run, and (when the network was asked) update every record
};

// The verdict on `config`; `network` is null when the network was not asked.
Verdict JudgeCheck(const ConfigCheck& config, const NetworkCheck* network);

}  // namespace tolva
