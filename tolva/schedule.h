// tolva/schedule.h: the update schedule, the running half of the program.
// It makes the process's one DNSPod client, starts one cycle at once and one
// more on every tick of a periodic timer. Each cycle runs on a thread of its
// own and the schedule never waits for one, so slow cycles overlap while the
// ticks keep their rhythm: they are counted from the start on a steady clock,
// not from the end of the work.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tolva/config.h"
#include "tolva/http.h"
#include "tolva/last_public_ip.h"
#include "tolva/logger.h"

namespace tolva {

struct ScheduleSettings {
  using Clock = std::chrono::steady_clock;
  Clock::duration Period = std::chrono::seconds(30);
  std::string EchoUrl;                                // empty: the build-time echo service
  std::string ApiBase;                                // empty: the build-time DNSPod API
  std::function<Clock::time_point()> Now;             // empty: the steady clock
  std::function<void(Clock::time_point)> SleepUntil;  // empty: sleep on the steady clock
  long Ticks = -1;  // tests: return after this many ticks; -1: run forever
};

// Runs the schedule for `config`, which must be usable. With Ticks < 0 it never
// returns; otherwise it returns after the last tick, once every cycle it
// started has ended.
void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 const ScheduleSettings& settings = {});

}  // namespace tolva
