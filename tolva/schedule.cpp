#include "tolva/schedule.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "tolva/address_listener.h"
#include "tolva/cycle.h"
#include "tolva/dnspod.h"
#include "tolva/interface_source.h"
#include "tolva/public_ip.h"
#include "tolva/settings.h"

namespace tolva {

void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 const ScheduleSettings& settings) {
  const std::string apiBase = settings.ApiBase.empty() ? DnspodApiBase : settings.ApiBase;
  DNSPod client(http, config.LoginToken, apiBase);
  PerFamily<std::string> echoUrls = settings.EchoUrls;
  // A family with records that names an interface reads its address there,
  // not from its echo service, and the listener watches the interface.
  PerFamily<std::optional<InterfaceSource>> interfaces;
  std::vector<AddressListener::Watch> watches;
  CycleServices services{{}, log, last, settings.OnChange};
  for (const IpFamily family : IpFamilies) {
    const std::string& name = config.Interfaces[family];
    bool records = false;
    for (const DomainConfig& d : config.DomainList) records = records || d.Family == family;
    if (!name.empty() && records) {
      InterfaceSource& source = interfaces[family].emplace(name, family, log);
      services.Walks.push_back({family, [&source] { return source.Lookup(); }});
      watches.push_back({name, family, [&source] { return source.Peek(); }});
      continue;
    }
    std::string& url = echoUrls[family];
    if (url.empty()) url = Traits(family).EchoUrl;
    services.Walks.push_back(
        {family, [&http, &url, family] { return GetPublicNetworkIp(http, url, family); }});
  }
  // Made once, and outlives the ticker, which is handed it by reference.
  const std::function<void()> cycle = [&client, &config, &services] {
    UpdateDnspodRecords(client, config, services);
  };
  // A change of an interface's address starts a cycle of its own at once, of
  // the families that changed alone: the others' records go without it.
  const AddressListener listener(
      std::move(watches), last,
      [&client, &config, &services](const std::vector<IpFamily>& families) {
        CycleServices changed{{}, services.Log, services.Last, services.OnChange};
        for (const FamilyWalk& walk : services.Walks) {
          for (const IpFamily family : families) {
            if (walk.Family == family) changed.Walks.push_back(walk);
          }
        }
        UpdateDnspodRecords(client, config, changed);
      },
      {});
  RunTicker(cycle, settings);
}

}  // namespace tolva
