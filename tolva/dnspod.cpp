/*
 * Talks to the DNSPod API through form POSTs and keeps, per domain, the A and AAAA records of the
 * latest good listing. The decoder's field tables are built once and shared by every decode. A
 * listing runs through listRecords, which posts and decodes, and then listDomain, which checks the
 * code, keeps the address records and swaps the stored list in under the mutex. setRecord re-lists
 * the domain, reads whatever list is stored, chooses the record, and posts an update only when the
 * record's value differs. The public calls wrap the private ones in OutOfMemoryAsError, so a
 * failure to allocate comes back as an error.
 */
#include "tolva/dnspod.h"

#include <optional>
#include <string_view>
#include <utility>

#include "tolva/address.h"
#include "tolva/json_record.h"
#include "tolva/out_of_memory.h"

namespace tolva {
namespace {

const JsonFields<ApiStatus>& apiStatusFields() {
  // A function-local static is built once, on first use, even when threads race to it, and the
  // returned reference stays valid for the life of the process.
  static const JsonFields<ApiStatus> fields = {
      JsonText("code", &ApiStatus::Code),
      JsonText("message", &ApiStatus::Message),
      JsonText("created_at", &ApiStatus::CreatedAt),
  };
  return fields;
}

const JsonFields<RecordInfo>& recordInfoFields() {
  static const JsonFields<RecordInfo> fields = {
      JsonText("id", &RecordInfo::Id),
      JsonText("ttl", &RecordInfo::Ttl),
      JsonText("value", &RecordInfo::Value),
      JsonText("enabled", &RecordInfo::Enabled),
      JsonText("status", &RecordInfo::Status),
      JsonText("updated_on", &RecordInfo::UpdatedOn),
      JsonText("name", &RecordInfo::Name),
      JsonText("line", &RecordInfo::Line),
      JsonText("line_id", &RecordInfo::LineId),
      JsonText("type", &RecordInfo::Type),
      JsonText("monitor_status", &RecordInfo::MonitorStatus),
      JsonText("remark", &RecordInfo::Remark),
      JsonText("use_aqb", &RecordInfo::UseAqb),
      JsonText("mx", &RecordInfo::Mx),
  };
  return fields;
}

const JsonFields<RecordList>& recordListFields() {
  static const JsonFields<RecordList> fields = {
      JsonObject("status", &RecordList::Status, apiStatusFields()),
      JsonArray("records", &RecordList::Records, recordInfoFields(), MaxListedRecords),
  };
  return fields;
}

const JsonFields<UpdateAnswer>& updateAnswerFields() {
  static const JsonFields<UpdateStatus> statusFields = {JsonText("code", &UpdateStatus::Code)};
  static const JsonFields<UpdateAnswer> fields = {
      JsonObject("status", &UpdateAnswer::Status, statusFields),
  };
  return fields;
}

}  // namespace

// The texts are moved, so afterwards `records` holds emptied strings. Any type that
// FamilyOfRecordType does not map, such as "MX", is skipped.
StoredRecords KeepAddressRecords(std::vector<RecordInfo>& records) {
  StoredRecords kept;
  for (RecordInfo& record : records) {
    const std::optional<IpFamily> family = FamilyOfRecordType(record.Type);
    if (!family) continue;
    kept.push_back({std::move(record.Id), std::move(record.Name), std::move(record.Value),
                    std::move(record.Line), *family, std::move(record.Ttl),
                    std::move(record.Enabled)});
  }
  // Gives back spare capacity, since the list stays stored until a newer listing replaces it.
  kept.shrink_to_fit();
  return kept;
}

bool HoldsAddress(const ListedRecord& record, const std::string& address) {
  if (!Traits(record.Family).ValueReadAsAddress) return record.Value == address;
  const std::optional<IpAddress> listed = ParseIpAddress(record.Value);
  const std::optional<IpAddress> wanted = ParseIpAddress(address);
  // Both sides parse, so "2400:cb00:2048:0::1" matches "2400:cb00:2048::1". A listed value that
  // parses but is not IPv6 never matches, so the update still goes out.
  return listed && wanted && listed->V6 && *listed == *wanted;
}

const ListedRecord* ChooseRecord(const StoredRecords& list, const std::string& prefix,
                                 IpFamily family) {
  for (const ListedRecord& record : list) {
    if (record.Family == family && record.Name == prefix) {
      // Only the first record with the name and family counts: if its id is empty, the result is
      // null and no later namesake is tried.
      return record.Id.empty() ? nullptr : &record;
    }
  }
  return nullptr;
}

UpdateRequest MakeUpdateRequest(const std::string& domain, const std::string& prefix,
                                const std::string& address, const ListedRecord& record) {
  UpdateRequest request{Traits(record.Family).UpdateOperation, {}};
  Form& form = request.Fields;
  form.Set("domain", domain);
  form.Set("record_id", record.Id);
  form.Set("sub_domain", prefix);
  form.Set("record_line", record.Line);
  form.Set("value", address);
  if (request.Operation == std::string_view("Record.Modify")) {
    // Record.Modify changes a record of any type, but takes its whole state:
    // left out, "status" would switch a disabled record on, and the TTL would
    // fall back to the default.
    form.Set("record_type", RecordTypeName(record.Family));
    // Only "0" disables; any other text, even an empty one, sends "enable".
    form.Set("status", record.Enabled == "0" ? "disable" : "enable");
    // A listing without a TTL sends no "ttl" field at all, rather than an empty one.
    if (!record.Ttl.empty()) form.Set("ttl", record.Ttl);
  }
  return request;
}

Result<RecordList> DecodeRecordList(JsonBody body) { return DecodeJson(body, recordListFields()); }

Result<UpdateAnswer> DecodeUpdateAnswer(JsonBody body) {
  return DecodeJson(body, updateAnswerFields());
}

DNSPod::DNSPod(HttpClient& http, std::string loginToken, std::string apiBase)
    : LoginToken(std::move(loginToken)), http(http), apiBase(std::move(apiBase)) {}

Form DNSPod::publicRequest() const {
  Form form;
  form.Set("login_token", LoginToken);
  form.Set("format", "json");
  return form;
}

Error DNSPod::GetRecordList(const std::string& domain) {
  return OutOfMemoryAsError([&] { return listDomain(domain); });
}

Result<RecordList> DNSPod::ListRecords(const std::string& domain) {
  return OutOfMemoryAsError([&] { return listRecords(domain); });
}

Result<RecordList> DNSPod::listRecords(const std::string& domain) {
  Form form = publicRequest();
  form.Set("domain", domain);
  // The operation name is appended to the base, so a base ending in "/" gives ".../Record.List".
  // The answer is capped at ApiBodyLimit.
  Result<std::string> answer = http.PostFormRequest(apiBase + "Record.List", form, ApiBodyLimit);
  if (answer.Err) return {{}, answer.Err};
  return DecodeRecordList(answer.Value);
}

Error DNSPod::listDomain(const std::string& domain) {
  Result<RecordList> list = listRecords(domain);
  if (list.Err) return list.Err;
  // The answer's message becomes the error even when it is empty, and the stored list stays as it
  // was.
  if (list.Value.Status.Code != "1") return Error::Fail(list.Value.Status.Message);
  // The list is built before the lock is taken, so the lock covers only the pointer swap. A reader
  // still holding the old list keeps it alive through its shared_ptr.
  std::shared_ptr<const StoredRecords> stored =
      std::make_shared<const StoredRecords>(KeepAddressRecords(list.Value.Records));
  const std::lock_guard<std::mutex> lock(recordListMutex);
  recordList[domain] = std::move(stored);
  return {};
}

std::shared_ptr<const StoredRecords> DNSPod::StoredList(const std::string& domain) const {
  const std::lock_guard<std::mutex> lock(recordListMutex);
  auto it = recordList.find(domain);
  // Returns a copy of the shared_ptr, so the list outlives the lock even if a listing replaces it
  // meanwhile.
  return it == recordList.end() ? nullptr : it->second;
}

Error DNSPod::SetAddressRecord(const std::string& domain, const std::string& prefix,
                               const std::string& address, IpFamily family) {
  return OutOfMemoryAsError([&] { return setRecord(domain, prefix, address, family); });
}

Error DNSPod::SetDdnsRecord(const std::string& domain, const std::string& prefix,
                            const std::string& address) {
  return SetAddressRecord(domain, prefix, address, IpFamily::V4);
}

Error DNSPod::setRecord(const std::string& domain, const std::string& prefix,
                        const std::string& address, IpFamily family) {
  // Every set lists the domain first, so each call costs one Record.List request, and a failed
  // listing ends the call before anything is chosen.
  if (Error err = GetRecordList(domain)) return err;
  // Another call may have stored a newer listing of the domain since; any
  // stored list is a complete one, so either serves.
  const std::shared_ptr<const StoredRecords> list = StoredList(domain);
  if (!list) return Error::Fail("record not found");  // entries are never removed
  const ListedRecord* chosen = ChooseRecord(*list, prefix, family);
  if (!chosen) return Error::Fail("record not found");
  // A record that already holds the address gets no update request and counts as success.
  if (HoldsAddress(*chosen, address)) return {};

  const UpdateRequest request = MakeUpdateRequest(domain, prefix, address, *chosen);
  Form form = publicRequest();
  for (const auto& [key, value] : request.Fields.Fields()) form.Set(key, value);
  Result<std::string> answer =
      http.PostFormRequest(apiBase + request.Operation, form, ApiBodyLimit);
  if (answer.Err) return answer.Err;
  Result<UpdateAnswer> update = DecodeUpdateAnswer(answer.Value);
  if (update.Err) return update.Err;
  // The service's message is dropped here, and any code but "1" gives the same error.
  if (update.Value.Status.Code != "1") return Error::Fail("update record error");
  return {};
}

}  // namespace tolva
