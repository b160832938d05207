#include "tolva/cycle.h"

#include <new>

namespace tolva {
namespace {

void runCycle(DNSPod& client, const Config& config, const CycleServices& services) {
  const Result<std::string> lookup = services.LookupAddress();
  if (lookup.Err) return;  // the next tick tries again; nothing to report
  const std::string& address = lookup.Value;
  // Decided once, on the value read here: another cycle's update meanwhile
  // does not change what this one does.
  if (services.Last.Get() == address) {
    services.Log.Line(UnchangedMessage(address));
    return;
  }
  for (const DomainConfig& record : config.DomainList) {
    const Error err = client.SetDdnsRecord(record.Domain, record.Prefix, address);
    if (err) {
      services.Log.Line(FailedMessage(address, record));
      continue;
    }
    services.Log.Line(UpdatedMessage(address, record));
    services.Last.Set(address);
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
  // The lookup and the client report their own failures to allocate; one
  // here, while a message is put together, ends the cycle as if it had not
  // finished, so the next tick walks again.
  try {
    runCycle(client, config, services);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace tolva
