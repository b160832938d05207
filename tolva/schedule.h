// tolva/schedule.h: the update schedule, the running half of the program.
// It wires the program together: makes the process's one DNSPod client on the
// endpoints the program was built with, and runs one update cycle at once and
// one on every tick of the ticker, each a task of its own that the schedule
// never waits for. Each cycle walks every family, each with the echo service
// of its own.
#pragma once

#include <string>

#include "tolva/config.h"
#include "tolva/http.h"
#include "tolva/ip_family.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"
#include "tolva/on_change.h"
#include "tolva/ticker.h"

namespace tolva {

struct ScheduleSettings : TickerSettings {
  PerFamily<std::string> EchoUrls;     // empty: the family's build-time echo service
  std::string ApiBase;                 // empty: the build-time DNSPod API
  OnChangeRunner* OnChange = nullptr;  // runs the program after a walk; none: nothing runs
};

// Runs the schedule for `config`, which must be usable; `last` is what each
// family's records last published. With Ticks < 0 it never returns; otherwise
// it returns after the last tick, once every cycle it started has ended.
void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 const ScheduleSettings& settings);

}  // namespace tolva
