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
                 LastPublicIp& lastIpv6, const ScheduleSettings& settings) {
  const std::string echoUrl = settings.EchoUrl.empty() ? PublicIpEchoUrl : settings.EchoUrl;
  const std::string echo6Url =
      settings.Ipv6EchoUrl.empty() ? PublicIpv6EchoUrl : settings.Ipv6EchoUrl;
  const std::string apiBase = settings.ApiBase.empty() ? DnspodApiBase : settings.ApiBase;
  DNSPod client(http, config.LoginToken, apiBase);
  // A change of an interface's address starts a cycle of its own at once,
  // of the family that changed alone: the other's records go without it.
  Config onlyA = config, onlyAaaa = config;
  std::erase_if(onlyA.DomainList, [](const DomainConfig& d) { return d.Type != RecordType::A; });
  std::erase_if(onlyAaaa.DomainList,
                [](const DomainConfig& d) { return d.Type != RecordType::AAAA; });
  // A family that names an interface reads its address there, not from its echo.
  std::optional<InterfaceSource> interface4, interface6;
  std::function<Result<std::string>()> lookup4 = [&http, &echoUrl] {
    return GetPublicNetworkIp(http, echoUrl);
  };
  std::function<Result<std::string>()> lookup6 = [&http, &echo6Url] {
    return GetPublicNetworkIpv6(http, echo6Url);
  };
  std::vector<AddressListener::Watch> watches;
  if (!config.Ipv4Interface.empty() && !onlyA.DomainList.empty()) {
    InterfaceSource& source = interface4.emplace(config.Ipv4Interface, false, log);
    lookup4 = [&source] { return source.Lookup(); };
    watches.push_back({config.Ipv4Interface, false, [&source] { return source.Peek(); }, &last});
  }
  if (!config.Ipv6Interface.empty() && !onlyAaaa.DomainList.empty()) {
    InterfaceSource& source = interface6.emplace(config.Ipv6Interface, true, log);
    lookup6 = [&source] { return source.Lookup(); };
    watches.push_back({config.Ipv6Interface, true, [&source] { return source.Peek(); }, &lastIpv6});
  }
  const Ipv6Services ipv6{lookup6, lastIpv6};
  const CycleServices services{lookup4, log, last, &ipv6};
  // Made once, and outlives the ticker, which is handed it by reference.
  const std::function<void()> cycle = [&client, &config, &services] {
    UpdateDnspodRecords(client, config, services);
  };
  const AddressListener listener(
      std::move(watches),
      [&](bool ipv4, bool ipv6) {
        UpdateDnspodRecords(client, ipv4 && ipv6 ? config : ipv4 ? onlyA : onlyAaaa, services);
      },
      {});
  RunTicker(cycle, settings);
}

void RunSchedule(const Config& config, HttpClient& http, Logger& log, LastPublicIp& last,
                 const ScheduleSettings& settings) {
  LastPublicIp lastIpv6;
  RunSchedule(config, http, log, last, lastIpv6, settings);
}

}  // namespace tolva
