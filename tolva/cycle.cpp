#include "tolva/cycle.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tolva {
namespace {

std::optional<WalkOutcome> walkRecords(DNSPod& client, const Config& config, const FamilyWalk& walk,
                                       Logger& log, LastPublicIp& last) {
  bool any = false;
  for (const DomainConfig& record : config.DomainList) any = any || record.Family == walk.Family;
  if (!any) return std::nullopt;  // a family nobody asked for costs no lookup
  const Result<std::string> lookup = walk.Lookup();
  if (lookup.Err) return std::nullopt;  // the next tick tries again; nothing to report
  const std::string& address = lookup.Value;
  // Decided once, on the value read here: another cycle's update meanwhile
  // does not change what this one does.
  if (last.Get(walk.Family) == address) {
    log.Line(UnchangedMessage(address));
    return std::nullopt;
  }
  WalkOutcome outcome{walk.Family, address, {}};
  for (const DomainConfig& record : config.DomainList) {
    if (record.Family != walk.Family) continue;
    const bool updated =
        !client.SetAddressRecord(record.Domain, record.Prefix, address, walk.Family);
    outcome.Records.push_back({&record, updated});
    if (!updated) {
      log.Line(FailedMessage(address, record));
      continue;
    }
    log.Line(UpdatedMessage(address, record));
    last.Set(walk.Family, address);
  }
  return outcome;
}

// Hands the runner what a walk did. A run that cannot be put together for
// want of memory is left out, as a line would be.
void queueRun(OnChangeRunner& runner, const WalkOutcome& outcome) {
  try {
    ChangeRun run{outcome.Family, outcome.Address, {}, {}};
    for (const WalkOutcome::Record& record : outcome.Records) {
      std::vector<std::string>& names = record.Updated ? run.Updated : run.Failed;
      names.push_back(record.Config->Prefix + "." + record.Config->Domain);
    }
    runner.Queue(std::move(run));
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

// The lookup and the client report their own failures to allocate; one here,
// while a message or the outcome is put together, ends the walk as if it had
// not finished. The other families' walks still run.
std::optional<WalkOutcome> WalkFamily(DNSPod& client, const Config& config, const FamilyWalk& walk,
                                      Logger& log, LastPublicIp& last) {
  try {
    return walkRecords(client, config, walk, log, last);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void UpdateDnspodRecords(DNSPod& client, const Config& config, const CycleServices& services) {
  for (const FamilyWalk& walk : services.Walks) {
    const std::optional<WalkOutcome> outcome =
        WalkFamily(client, config, walk, services.Log, services.Last);
    if (outcome && services.OnChange) queueRun(*services.OnChange, *outcome);
  }
}

}  // namespace tolva
