// tolva/schedule_period.h: the update schedule's period, and how long what
// waits between cycles is kept.
// Whatever is kept for the next cycle (a spare thread of the ticker, a pooled
// HTTP handle with its connections) goes once it has waited unused for
// IdlePeriods periods: by then no cycle has needed it for a while, and servers
// have mostly closed its connections.
#pragma once

#include <chrono>

namespace tolva {

inline constexpr std::chrono::seconds SchedulePeriod{30};
inline constexpr int IdlePeriods = 2;
inline constexpr std::chrono::seconds IdleLimit = IdlePeriods * SchedulePeriod;

}  // namespace tolva
