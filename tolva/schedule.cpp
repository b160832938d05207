#include "tolva/schedule.h"

#include <functional>

#include "tolva/cycle.h"
#include "tolva/dnspod.h"
#include "tolva/public_ip.h"
#include "tolva/settings.h"

namespace tolva {

void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 LastPublicIp& lastIpv6, const ScheduleSettings& settings) {
  const std::string echoUrl = settings.EchoUrl.empty() ? PublicIpEchoUrl : settings.EchoUrl;
  const std::string echo6Url =
      settings.Ipv6EchoUrl.empty() ? PublicIpv6EchoUrl : settings.Ipv6EchoUrl;
  const std::string apiBase = settings.ApiBase.empty() ? DnspodApiBase : settings.ApiBase;
  DNSPod client(http, config.LoginToken, apiBase);
  const Ipv6Services ipv6{[&http, &echo6Url] { return GetPublicNetworkIpv6(http, echo6Url); },
                          lastIpv6};
  const CycleServices services{[&http, &echoUrl] { return GetPublicNetworkIp(http, echoUrl); }, log,
                               last, &ipv6, settings.OnChange};
  // Made once, and outlives the ticker, which is handed it by reference.
  const std::function<void()> cycle = [&client, &config, &services] {
    UpdateDnspodRecords(client, config, services);
  };
  RunTicker(cycle, settings);
}

void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 const ScheduleSettings& settings) {
  LastPublicIp lastIpv6;
  RunSchedule(config, http, log, last, lastIpv6, settings);
}

}  // namespace tolva
