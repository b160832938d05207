// tolva/ticker.h: a periodic timer that starts a task on every tick and never
// waits for one. What a caller can rely on:
// - The first task starts at once, then one on each tick of the period. Ticks
//   are counted from the start on a steady clock, not from the end of the
//   work, so slow tasks overlap while the rhythm holds.
// - After a stall (a suspended machine, say) the missed ticks are dropped
//   rather than fired at once.
// - A task never waits for another: tasks run on threads of the ticker's, the
//   caller's among them. Where no thread can be made, a task runs on the
//   thread that has the tick: the first one still runs at once, and a tick
//   that falls while it runs is taken as soon as it ends.
// - Whatever a task throws ends that task only.
// - It runs at most one thread more than the most tasks that ran at once in
//   the last IdlePeriods periods and one (tolva/schedule_period.h), a task
//   counting until its thread is back with the ticker: a thread other than
//   the caller's that has been idle for longer than IdlePeriods periods ends
//   at the next tick. Every thread it started has ended when it returns.
#pragma once

#include <chrono>
#include <functional>

#include "tolva/schedule_period.h"

namespace tolva {

struct TickerSettings {
  using Clock = std::chrono::steady_clock;
  Clock::duration Period = SchedulePeriod;
  std::function<Clock::time_point()> Now;  // empty: the steady clock
  // Empty: wait on the steady clock. Given (tests): every tick is slept for
  // through it, by one thread at a time.
  std::function<void(Clock::time_point)> SleepUntil;
  long Ticks = -1;  // tests: return after this many ticks; -1: run forever
};

// Runs `task` at once and on every tick. With Ticks < 0 it never returns;
// otherwise it returns after the last tick, once every task it started has
// ended. Whatever `task` throws ends that task only.
void RunTicker(const std::function<void()>& task, const TickerSettings& settings);

}  // namespace tolva
