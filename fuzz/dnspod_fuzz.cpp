// fuzz/dnspod_fuzz.cpp: DNSPod answers, fed any bytes as the body of both a
// Record.List answer and a Record.Ddns (or Record.Modify) answer.
// Property: decoding never crashes, and decoding the same body twice gives the
// same verdict, the same error text and the same record fields, also when a
// large valid answer was decoded in between (the JSON reader may reuse its
// buffers from one call to the next, and a shorter body must not see what a
// longer one left there). Of a listing that decodes, the client keeps every A
// and AAAA record and no other; the update it would send for each carries
// exactly the fields of its operation, an AAAA record's line, TTL and enabled
// state among them; and a record counts as holding the address only when its
// value spells that address.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/address.h"
#include "tolva/dnspod.h"
#include "tolva/json_record.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "dnspod_fuzz: %s\n", what);
  std::abort();
}

// Every text a decoded list holds, in a fixed order, with the record count
// first so that lists of different lengths never flatten alike.
std::vector<std::string> flatten(const tolva::Result<tolva::RecordList>& list) {
  const tolva::RecordList& v = list.Value;
  std::vector<std::string> out = {list.Err ? "failed" : "ok",
                                  list.Err.Message(),
                                  std::to_string(v.Records.size()),
                                  v.Status.Code,
                                  v.Status.Message,
                                  v.Status.CreatedAt};
  for (const tolva::RecordInfo& r : v.Records) {
    out.insert(out.end(), {r.Id, r.Ttl, r.Value, r.Enabled, r.Status, r.UpdatedOn, r.Name, r.Line,
                           r.LineId, r.Type, r.MonitorStatus, r.Remark, r.UseAqb, r.Mx});
  }
  return out;
}

std::vector<std::string> flatten(const tolva::Result<tolva::UpdateAnswer>& answer) {
  return {answer.Err ? "failed" : "ok", answer.Err.Message(), answer.Value.Status.Code};
}

// What the client keeps of a decoded listing, and the update it would send
// for each kept record.
void checkKept(tolva::RecordList list) {
  size_t addressRecords = 0;
  for (const tolva::RecordInfo& r : list.Records)
    addressRecords += r.Type == "A" || r.Type == "AAAA";
  const tolva::StoredRecords kept = tolva::KeepAddressRecords(list.Records);
  check(kept.size() == addressRecords, "a kept list is not the A and AAAA records");
  for (const tolva::ListedRecord& r : kept) {
    const bool v6 = r.Family == tolva::IpFamily::V6;
    const std::string address = v6 ? "2400:cb00:2048::7" : "192.0.2.7";
    const tolva::UpdateRequest request = tolva::MakeUpdateRequest("example.com", "www", address, r);
    std::map<std::string, std::string> want = {{"domain", "example.com"},
                                               {"record_id", r.Id},
                                               {"record_line", r.Line},
                                               {"sub_domain", "www"},
                                               {"value", address}};
    if (v6) {
      want["record_type"] = "AAAA";
      want["status"] = r.Enabled == "0" ? "disable" : "enable";
      if (!r.Ttl.empty()) want["ttl"] = r.Ttl;
    }
    check(request.Fields.Fields() == want, "an update's fields are not the record's");
    check(std::string(request.Operation) == (v6 ? "Record.Modify" : "Record.Ddns"),
          "an update goes to the wrong operation");
    tolva::EncodeForm(request.Fields);
    if (tolva::HoldsAddress(r, address)) {
      check(v6 ? tolva::CanonicalAddress(r.Value).Value == address : r.Value == address,
            "a record holds an address its value does not spell");
    }
  }
}

// A valid listing longer than most fuzzed bodies.
const std::string& largeAnswer() {
  static const std::string body = [] {
    std::string out = R"({"status":{"code":"1","message":"ok"},"records":[)";
    for (int i = 0; i < 24; ++i) {
      if (i > 0) out += ',';
      out += R"({"id":")" + std::to_string(i) + R"(","name":"host","type":")" +
             (i % 2 ? "AAAA" : "A") + R"(","value":"192.0.2.1","line":"\u9ed8\u8ba4",)" +
             R"("ttl":"600","enabled":"1"})";
    }
    return out + "]}";
  }();
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  tolva::Result<tolva::RecordList> decoded = tolva::DecodeRecordList(body);
  const auto list = flatten(decoded);
  if (!decoded.Err) checkKept(std::move(decoded.Value));
  const auto update = flatten(tolva::DecodeUpdateAnswer(body));
  check(list == flatten(tolva::DecodeRecordList(body)), "the list answer decodes two ways");
  check(update == flatten(tolva::DecodeUpdateAnswer(body)), "the update answer decodes two ways");

  check(!tolva::DecodeRecordList(largeAnswer()).Err, "the large answer fails");
  check(list == flatten(tolva::DecodeRecordList(body)), "a list answer read after a larger one");
  check(update == flatten(tolva::DecodeUpdateAnswer(body)),
        "an update answer read after a larger one");
  return 0;
}
