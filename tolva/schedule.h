// tolva/schedule.h: the update schedule, the running half of the program.
// It wires the program together: makes the process's one DNSPod client on the
// endpoints the program was built with, and runs one update cycle at once and
// one on every tick of the ticker, each a task of its own that the schedule
// never waits for. Each cycle walks the A records with the IPv4 echo service
// and the AAAA records with the IPv6 one.
#pragma once

#include <string>

#include "tolva/config.h"
#include "tolva/http.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"
#include "tolva/on_change.h"
#include "tolva/ticker.h"

namespace tolva {

struct ScheduleSettings : TickerSettings {
  std::string EchoUrl;                 // empty: the build-time echo service
  std::string Ipv6EchoUrl;             // empty: the build-time IPv6 echo service
  std::string ApiBase;                 // empty: the build-time DNSPod API
  OnChangeRunner* OnChange = nullptr;  // runs the program after a walk; none: nothing runs
};

// Runs the schedule for `config`, which must be usable; `last` is what the A
// records last published and `lastIpv6` what the AAAA records did. With
// Ticks < 0 it never returns; otherwise it returns after the last tick, once
// every cycle it started has ended.
void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 LastPublicIp& lastIpv6, const ScheduleSettings& settings = {});
// The same, with the AAAA records' last address kept for this run alone.
void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 const ScheduleSettings& settings = {});

}  // namespace tolva
