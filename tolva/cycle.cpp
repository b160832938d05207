#include "tolva/cycle.h"

#include <new>
#include <utility>
#include <vector>

namespace tolva {
namespace {

// The walk of the records of one type, in configuration order.
void walk(DNSPod& client, const Config& config, RecordType type,
          const std::function<Result<std::string>()>& lookupAddress, LastPublicIp& last,
          Logger& log, OnChangeRunner* onChange) {
  bool any = false;
  for (const DomainConfig& record : config.DomainList) any = any || record.Type == type;
  if (!any) return;  // a family nobody asked for costs no lookup
  const Result<std::string> lookup = lookupAddress();
  if (lookup.Err) return;  // the next tick tries again; nothing to report
  const std::string& address = lookup.Value;
  // Decided once, on the value read here: another cycle's update meanwhile
  // does not change what this one does.
  if (last.Get() == address) {
    log.Line(UnchangedMessage(address));
    return;
  }
  ChangeRun run{type, address, {}, {}};
  for (const DomainConfig& record : config.DomainList) {
    if (record.Type != type) continue;
    const Error err = client.SetDdnsRecord(record.Domain, record.Prefix, address, type);
    std::vector<std::string>& names = err ? run.Failed : run.Updated;
    if (onChange) names.push_back(record.Prefix + "." + record.Domain);
    if (err) {
      log.Line(FailedMessage(address, record));
      continue;
    }
    log.Line(UpdatedMessage(address, record));
    last.Set(address);
  }
  if (onChange) onChange->Queue(std::move(run));
}

// The lookup and the client report their own failures to allocate; one here,
// while a message is put together, ends the walk as if it had not finished,
// so the next tick walks again. The other family's walk still runs.
void walkCatching(DNSPod& client, const Config& config, RecordType type,
                  const std::function<Result<std::string>()>& lookupAddress, LastPublicIp& last,
                  Logger& log, OnChangeRunner* onChange) {
  try {
    walk(client, config, type, lookupAddress, last, log, onChange);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

std::string UnchangedMessage(const std::string& address) {
  return "公网IP：" + address + "，没有变化\n";
}

std::string UpdatedMessage(const std::string& address, const DomainConfig& record) {
  return "公网IP：" + address + "，域名记录：" + record.Prefix + "." + record.Domain +
         "，刷新成功\n";
}

std::string FailedMessage(const std::string& address, const DomainConfig& record) {
  return "公网IP：" + address + "，域名记录：" + record.Prefix + "." + record.Domain +
         "，刷新失败\n";
}

void UpdateDnspodRecords(DNSPod& client, const Config& config, const CycleServices& services) {
  walkCatching(client, config, RecordType::A, services.LookupAddress, services.Last, services.Log,
               services.OnChange);
  if (services.Ipv6) {
    walkCatching(client, config, RecordType::AAAA, services.Ipv6->LookupAddress,
                 services.Ipv6->Last, services.Log, services.OnChange);
  }
}

}  // namespace tolva
