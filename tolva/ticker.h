// tolva/ticker.h: a periodic timer that starts a task on every tick and never
// waits for one.
// The first task starts at once, then one on each tick of the period. Ticks
// are counted from the start on a steady clock, not from the end of the work,
// so slow tasks overlap while the rhythm holds. After a stall (a suspended
// machine, say) the missed ticks are dropped rather than fired at once.
// The threads take the ticks themselves, the caller's among them: between
// tasks one waits, on its own deadline, for the next tick and another for the
// tick after it. At its tick a thread wakes, takes the tick and runs the task
// while the other already waits for the next one, so a steady tick wakes one
// thread and hands nothing over, and no task delays a tick. A new thread
// starts only when no idle thread is left to wait for the next tick; the
// threads beyond those two wait without a deadline, so none wakes between
// ticks, and end once idle for two periods. Should no thread be had for the
// next tick, it comes late, taken by the first thread done with its task.
#pragma once

#include <chrono>
#include <functional>

namespace tolva {

struct TickerSettings {
  using Clock = std::chrono::steady_clock;
  Clock::duration Period = std::chrono::seconds(30);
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
