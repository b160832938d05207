// tolva/dnspod.h: the DNSPod record client: lists a domain's records and
// re-points the A or AAAA record that a prefix names at an address.
// One DNSPod serves the whole process and every overlapping cycle: all its
// public calls are safe from many threads at once. It keeps, per domain, the
// record list that the latest successful listing decoded, as an immutable
// shared list replaced whole under a lock, so a reader always gets a complete
// list and never one being replaced. What it keeps of a listing is only what
// the update step reads (ListedRecord). Every call catches a failure to
// allocate and returns it as an error ("out of memory"). No lock is held across an exchange: two
// calls for the same record may both list it and both update it. The client
// writes no output; errors carry no login token and no form value.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolva/error.h"
#include "tolva/form.h"
#include "tolva/http.h"
#include "tolva/ip_family.h"
#include "tolva/json_record.h"

namespace tolva {

// The outcome part of an API answer: "code" "1" means success.
struct ApiStatus {
  std::string Code;
  std::string Message;
  std::string CreatedAt;
};

// One record of a domain, every member kept as the text the service sent.
struct RecordInfo {
  std::string Id;
  std::string Ttl;
  std::string Value;
  std::string Enabled;
  std::string Status;
  std::string UpdatedOn;
  std::string Name;
  std::string Line;
  std::string LineId;
  std::string Type;
  std::string MonitorStatus;
  std::string Remark;
  std::string UseAqb;
  std::string Mx;
};

// The decoded answer of Record.List; records in the order of the answer.
struct RecordList {
  ApiStatus Status;
  std::vector<RecordInfo> Records;
};

// The cap on an API answer: a few times the size of a real listing of a few
// thousand records, not the most a server could send, since it also bounds
// what an answer costs once parsed, which is many times the body
// (bench/README.md has both figures).
inline constexpr size_t ApiBodyLimit = 8 * 1024 * 1024;

// The most records a listing may hold. A real domain has at most a few
// thousand; a "records" member of more is refused before any record is made,
// so that a small hostile answer cannot grow into millions of records.
inline constexpr size_t MaxListedRecords = 100000;

// Decodes a Record.List answer. Fails with the JSON reader's error, also when
// "records" holds more than MaxListedRecords items.
Result<RecordList> DecodeRecordList(JsonBody body);

// What a later step reads of one listed record. Only A and AAAA records are
// kept: no other can be chosen, and nothing else of a listing is ever sent or
// compared. Ttl and Enabled go back unchanged with an AAAA record's update.
struct ListedRecord {
  std::string Id;
  std::string Name;
  std::string Value;
  std::string Line;
  IpFamily Family = IpFamily::V4;
  std::string Ttl;
  std::string Enabled;
};

// What the client keeps of a domain's listing: its A and AAAA records, in the
// order of the answer.
using StoredRecords = std::vector<ListedRecord>;

// The A and AAAA records of `records` (type exactly "A" or "AAAA"), in order,
// their texts moved out of `records`.
StoredRecords KeepAddressRecords(std::vector<RecordInfo>& records);

// Whether `record` holds `address`, the canonical text of an address: the
// same bytes, or for a family whose values are read as addresses (AAAA), the
// same IPv6 address however it is written.
bool HoldsAddress(const ListedRecord& record, const std::string& address);

// The record that an update of `prefix` in `family` re-points: the first of
// `list` of the family's type named exactly `prefix`; null when there is
// none, or when that one has no id.
const ListedRecord* ChooseRecord(const StoredRecords& list, const std::string& prefix,
                                 IpFamily family);

// The update that re-points a record: the operation's name and the fields it
// sends beyond login_token and format.
struct UpdateRequest {
  const char* Operation;
  Form Fields;
};
// The family's update operation: Record.Ddns for an A record; Record.Modify
// for an AAAA record, with its type, its line, its TTL (left out when the
// listing gave none) and "status" from whether it is enabled ("disable" for
// "0", otherwise "enable"), since the service takes the whole state and
// switches on what it is not told.
UpdateRequest MakeUpdateRequest(const std::string& domain, const std::string& prefix,
                                const std::string& address, const ListedRecord& record);

// The answer of Record.Ddns and of Record.Modify, of which only status.code is
// read: its other members, whatever they hold, cannot fail the decoding.
struct UpdateStatus {
  std::string Code;
};
struct UpdateAnswer {
  UpdateStatus Status;
};

// Decodes a Record.Ddns or Record.Modify answer. Fails with the JSON reader's
// error.
Result<UpdateAnswer> DecodeUpdateAnswer(JsonBody body);

class DNSPod {
 public:
  // `http` must outlive the client. `apiBase` ends in "/"; the operation's
  // name is appended to it (the program's is DnspodApiBase).
  DNSPod(HttpClient& http, std::string loginToken, std::string apiBase);
  DNSPod(const DNSPod&) = delete;
  DNSPod& operator=(const DNSPod&) = delete;

  // The configured "id,token"; sent as login_token with every request.
  const std::string LoginToken;

  // Lists `domain` and, when the answer's code is "1", stores the list under
  // it. Fails with the exchange's error, the JSON reader's error, or the
  // answer's message (possibly empty); a failure leaves the stored lists alone.
  Error GetRecordList(const std::string& domain);

  // Points the first record of `domain` of `family`'s type named exactly
  // `prefix` at `address`; success without an update request when it already
  // holds it (HoldsAddress). The update is the family's (MakeUpdateRequest),
  // which changes nothing but the value. Fails with GetRecordList's error,
  // "record not found" (no such record, or its id is empty), the exchange's or
  // the JSON reader's error, or "update record error" when the update
  // answer's code is not "1".
  Error SetAddressRecord(const std::string& domain, const std::string& prefix,
                         const std::string& address, IpFamily family);
  // The A record's update: SetAddressRecord for IpFamily::V4, through
  // Record.Ddns, the address sent as given.
  Error SetDdnsRecord(const std::string& domain, const std::string& prefix,
                      const std::string& address);

  // Lists `domain` and decodes the answer, whatever its code; stores nothing.
  // Fails with the exchange's or the JSON reader's error.
  Result<RecordList> ListRecords(const std::string& domain);

  // What the latest successful listing of `domain` stored, or null.
  std::shared_ptr<const StoredRecords> StoredList(const std::string& domain) const;

 private:
  // A new form holding the fields every request carries.
  Form publicRequest() const;
  // GetRecordList and SetAddressRecord, which may throw std::bad_alloc.
  Error listDomain(const std::string& domain);
  Result<RecordList> listRecords(const std::string& domain);
  Error setRecord(const std::string& domain, const std::string& prefix, const std::string& address,
                  IpFamily family);

  HttpClient& http;
  const std::string apiBase;
  // The per-domain map: the latest stored listing of each domain. Named
  // apart from the RecordList type, which a member of that name would hide
  // inside the class.
  mutable std::mutex recordListMutex;  // guards recordList: one store or one read at a time
  std::map<std::string, std::shared_ptr<const StoredRecords>> recordList;
};

}  // namespace tolva
