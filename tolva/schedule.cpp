#include "tolva/schedule.h"

#include <atomic>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "tolva/cycle.h"
#include "tolva/dnspod.h"
#include "tolva/public_ip.h"
#include "tolva/settings.h"

namespace tolva {
namespace {

// The threads of the cycles in flight. Finished ones are joined on the next
// tick, so nothing idle stays behind.
class CycleThreads {
 public:
  ~CycleThreads() { JoinAll(); }

  // Never throws: a cycle that cannot be started is lost.
  void Start(const std::function<void()>& work) noexcept {
    Reap();
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      running.push_back({std::thread(), done});
      running.back().thread = std::thread([work, done] {
        // Nothing thrown may end the process: a cycle that could not go on
        // (out of memory, say) ends, and the next tick starts afresh.
        try {
          work();
        } catch (...) {
        }
        done->store(true);
      });
    } catch (const std::exception&) {
      // No thread or no memory to be had: this tick's cycle is lost and the
      // next one tries.
      if (!running.empty() && !running.back().thread.joinable()) running.pop_back();
    }
  }

  void Reap() {
    for (auto it = running.begin(); it != running.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }

  void JoinAll() {
    for (Cycle& c : running) c.thread.join();
    running.clear();
  }

 private:
  struct Cycle {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Cycle> running;
};

}  // namespace

void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 const ScheduleSettings& settings) {
  using Clock = ScheduleSettings::Clock;
  const std::string echoUrl = settings.EchoUrl.empty() ? PublicIpEchoUrl : settings.EchoUrl;
  const std::string apiBase = settings.ApiBase.empty() ? DnspodApiBase : settings.ApiBase;
  std::function<Clock::time_point()> now = settings.Now;
  if (!now) now = [] { return Clock::now(); };
  std::function<void(Clock::time_point)> sleepUntil = settings.SleepUntil;
  if (!sleepUntil) sleepUntil = [](Clock::time_point t) { std::this_thread::sleep_until(t); };

  DNSPod client(http, config.LoginToken, apiBase);
  const CycleServices services{[&http, &echoUrl] { return GetPublicNetworkIp(http, echoUrl); }, log,
                               last};
  // Made once: each tick then copies it inside Start, where a failure to
  // allocate only loses that tick's cycle.
  const std::function<void()> cycle = [&client, &config, &services] {
    UpdateDnspodRecords(client, config, services);
  };

  CycleThreads threads;
  threads.Start(cycle);
  Clock::time_point next = now() + settings.Period;
  for (long tick = 0; settings.Ticks < 0 || tick < settings.Ticks; ++tick) {
    sleepUntil(next);
    threads.Start(cycle);
    next += settings.Period;
    // After a stall (a suspended machine, say) the missed ticks are dropped
    // rather than fired all at once.
    const Clock::time_point current = now();
    if (next <= current) {
      next += ((current - next) / settings.Period + 1) * settings.Period;
    }
  }
  threads.JoinAll();
}

}  // namespace tolva
