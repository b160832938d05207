#include "tolva/schedule.h"

#include <functional>

#include "tolva/cycle.h"
#include "tolva/dnspod.h"
#include "tolva/public_ip.h"
#include "tolva/settings.h"

namespace tolva {

void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 const ScheduleSettings& settings) {
  const std::string apiBase = settings.ApiBase.empty() ? DnspodApiBase : settings.ApiBase;
  DNSPod client(http, config.LoginToken, apiBase);
  PerFamily<std::string> echoUrls = settings.EchoUrls;
  CycleServices services{{}, log, last};
  for (const IpFamily family : IpFamilies) {
    std::string& url = echoUrls[family];
    if (url.empty()) url = Traits(family).EchoUrl;
    services.Walks.push_back(
        {family, [&http, &url, family] { return GetPublicNetworkIp(http, url, family); }});
  }
  // Made once, and outlives the ticker, which is handed it by reference.
  const std::function<void()> cycle = [&client, &config, &services] {
    UpdateDnspodRecords(client, config, services);
  };
  RunTicker(cycle, settings);
}

}  // namespace tolva
