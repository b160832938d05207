// tolva/ticker.h: a periodic timer that starts a task on every tick and never
// waits for one.
// The first task starts at once, then one on each tick of the period. Ticks
// are counted from the start on a steady clock, not from the end of the work,
// so slow tasks overlap while the rhythm holds. After a stall (a suspended
// machine, say) the missed ticks are dropped rather than fired at once. Each
// task runs on a thread of its own, never on the ticker's: a thread that has
// finished its task waits, parked, for the next one, and a new thread starts
// only when every kept one is busy. Parked threads wait without a deadline, so
// none wakes between ticks. Each tick hands its task to the thread parked last
// and ends those parked for longer than two periods (on the steady clock), so
// that a burst of overlapping tasks leaves one thread behind. A task that
// cannot be started (no thread or no memory to be had) is lost, and the next
// tick tries again.
#pragma once

#include <chrono>
#include <functional>

namespace tolva {

struct TickerSettings {
  using Clock = std::chrono::steady_clock;
  Clock::duration Period = std::chrono::seconds(30);
  std::function<Clock::time_point()> Now;             // empty: the steady clock
  std::function<void(Clock::time_point)> SleepUntil;  // empty: sleep on the steady clock
  long Ticks = -1;  // tests: return after this many ticks; -1: run forever
};

// Runs `task` at once and on every tick. With Ticks < 0 it never returns;
// otherwise it returns after the last tick, once every task it started has
// ended. Whatever `task` throws ends that task only.
void RunTicker(const std::function<void()>& task, const TickerSettings& settings);

}  // namespace tolva
