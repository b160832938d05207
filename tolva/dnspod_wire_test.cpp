// tolva/dnspod_wire_test.cpp: the client against answers shaped like the
// service's: the decoded fixture, the exact request bodies, and many threads
// sharing one client.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/form_field.h"
#include "tests/support/loopback_server.h"
#include "tolva/dnspod.h"

namespace tolva {
namespace {

using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;

// Keeps the HTTP client blind to the process environment, so no variable can alter how the
// loopback requests are sent.
const EnvLookup noEnv = testsupport::NoEnvironment();

const char token[] = "12345,s3cr3tT0ken";
const std::string ddnsOk = R"({"status":{"code":"1","message":"ok"}})";

// Status defaults to 200; the client judges answers by their decoded code, not by this status.
Response answer(std::string body, int status = 200) {
  Response r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

using testsupport::FormField;

std::string record(const std::string& id, const std::string& type) {
  return R"({"id":")" + id + R"(","name":"www","type":")" + type + R"(","value":"198.51.100.1"})";
}

// Shaped like the service's real Record.List answers: extra top-level members,
// numbers and booleans where nothing is declared, and records with every member.
const char dnspodList[] = R"({
  "status": {"code": "1", "message": "Action completed successful",
             "created_at": "2024-05-06 10:11:12"},
  "domain": {"id": "88888888", "name": "example.com", "punycode": "example.com",
             "grade": "DP_Free", "owner": "owner@example.com", "ext_status": "", "ttl": 600,
             "min_ttl": 600, "dnspod_ns": ["ns1.example.net", "ns2.example.net"],
             "status": "enable", "can_handle_at_ns": true},
  "info": {"sub_domains": "3", "record_total": "3", "records_num": "3"},
  "records": [
    {"id": "1000001", "ttl": "86400", "value": "ns1.example.net.", "enabled": "1",
     "status": "enabled", "updated_on": "2024-01-02 03:04:05", "name": "@",
     "line": "\u9ed8\u8ba4", "line_id": "0", "type": "NS", "weight": null,
     "monitor_status": "", "remark": "", "use_aqb": "no", "mx": "0", "hold": "hold"},
    {"id": "1000002", "ttl": "600", "value": "198.51.100.23", "enabled": "1",
     "status": "enabled", "updated_on": "2024-05-01 08:00:00", "name": "my home",
     "line": "默认", "line_id": "0", "type": "A", "weight": null,
     "monitor_status": "Ok", "remark": "家里的路由器", "use_aqb": "no", "mx": "0"},
    {"id": "1000003", "ttl": "600", "value": "mail.example.com.", "enabled": "0",
     "status": "disabled", "updated_on": "2024-02-03 04:05:06", "name": "@",
     "line": "电信", "line_id": "10=0", "type": "MX", "weight": 5,
     "monitor_status": "", "remark": "", "use_aqb": "no", "mx": "10"}
  ]
})";

TEST(DnspodRecordList, DecodesAServiceShapedAnswer) {
  // The listing carries members of undeclared types at the top level and in records, such as
  // numbers, booleans, arrays and null, and decoding must pass over all of them.
  Result<RecordList> got = DecodeRecordList(dnspodList);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Value.Status.Code, "1");
  EXPECT_EQ(got.Value.Status.Message, "Action completed successful");
  EXPECT_EQ(got.Value.Status.CreatedAt, "2024-05-06 10:11:12");
  ASSERT_EQ(got.Value.Records.size(), 3u);
  const RecordInfo& r = got.Value.Records[1];
  // Listed in the same order as the expected values, so a single comparison reports every
  // differing member.
  const std::vector<std::string> fields = {
      r.Id,   r.Ttl,    r.Value, r.Enabled,       r.Status, r.UpdatedOn, r.Name,
      r.Line, r.LineId, r.Type,  r.MonitorStatus, r.Remark, r.UseAqb,    r.Mx};
  const std::vector<std::string> want = {"1000002", "600",     "198.51.100.23",
                                         "1",       "enabled", "2024-05-01 08:00:00",
                                         "my home", "默认",    "0",
                                         "A",       "Ok",      "家里的路由器",
                                         "no",      "0"};
  EXPECT_EQ(fields, want);
  EXPECT_EQ(got.Value.Records[0].Line, "默认");  // from \u escapes
  EXPECT_EQ(got.Value.Records[2].Mx, "10");
  EXPECT_EQ(got.Value.Records[2].LineId, "10=0");
}

TEST(DnspodSetDdnsRecord, SendsExactRequestBodies) {
  HttpClient http(noEnv);
  LoopbackServer server({}, [](const Request& req) {
    if (req.Target == "/api/Record.List") return answer(dnspodList);
    if (req.Target == "/api/Record.Ddns") return answer(ddnsOk);
    return answer("", 404);
  });
  DNSPod client(http, token, server.Url("/api/"));
  ASSERT_FALSE(client.SetDdnsRecord("example.com", "my home", "192.0.2.7"));
  ASSERT_FALSE(client.SetDdnsRecord("example.com", "my home", "2001:db8::1"));

  // Form fields are sent in name order; the token's comma is percent-encoded, and the space in the
  // prefix becomes a plus sign.
  const std::string list = "domain=example.com&format=json&login_token=12345%2Cs3cr3tT0ken";
  // The line name arrives as text in the listing and is sent as its percent-encoded UTF-8 bytes.
  const std::string update =
      list + "&record_id=1000002&record_line=%E9%BB%98%E8%AE%A4" + "&sub_domain=my+home&value=";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/api/Record.List", list},
      {"/api/Record.Ddns", update + "192.0.2.7"},
      {"/api/Record.List", list},  // every call lists afresh
      {"/api/Record.Ddns", update + "2001%3Adb8%3A%3A1"},
  };
  const std::vector<Request> got = server.Requests();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Method, "POST");
    EXPECT_EQ(got[i].Target, want[i].first);
    EXPECT_EQ(got[i].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(got[i].Body, want[i].second);
  }
  // The chosen record is a copy: the stored list keeps the value it was listed
  // with. Only the A record is kept of the three.
  const std::shared_ptr<const StoredRecords> stored = client.StoredList("example.com");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Value, "198.51.100.23");
  EXPECT_EQ((*stored)[0].Line, "默认");
  // Only listed domains have a stored entry; any other domain gives a null pointer.
  EXPECT_FALSE(client.StoredList("example.org"));
}

TEST(DnspodSetDdnsRecord, EmptyValuesAreStillSent) {
  HttpClient http(noEnv);
  LoopbackServer server({}, [](const Request& req) {
    return answer(req.Target == "/Record.List"
                      ? R"({"status":{"code":"1"},"records":[{"id":"9","name":"","type":"A"}]})"
                      : ddnsOk);
  });
  // Empty strings are still sent as fields with empty values rather than being left out. The
  // record has no line member, so its record_line goes out empty.
  DNSPod client(http, "", server.Url("/"));
  ASSERT_FALSE(client.SetDdnsRecord("", "", "192.0.2.7"));
  const std::vector<Request> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Body, "domain=&format=json&login_token=");
  EXPECT_EQ(
      got[1].Body,
      "domain=&format=json&login_token=&record_id=9&record_line=&sub_domain=&value=192.0.2.7");
}

TEST(DnspodConcurrent, ManyThreadsOneClient) {
  // Each domain's answer names the domain in its A record's id, so a list
  // stored under the wrong domain or a torn one shows.
  auto respond = [](const Request& req) {
    if (req.Target == "/Record.Ddns") return answer(ddnsOk);
    const std::string domain = FormField(req.Body, "domain");
    // The CNAME, id "1", comes first in every listing; only the A record, whose id names the
    // domain, may be updated.
    return answer(R"({"status":{"code":"1","message":")" + domain + R"("},"records":[)" +
                  record("1", "CNAME") + "," + record(domain + "-id", "A") + "]}");
  };
  HttpClient http(noEnv);
  LoopbackServer server({}, respond);
  DNSPod client(http, token, server.Url("/"));
  // With domain (t + i) % 3 across 8 threads and 4 calls, a.example and b.example are each called
  // 11 times and c.example 10 times, which gives the expected update counts.
  const std::string domains[] = {"a.example", "b.example", "c.example"};
  constexpr int threads = 8, calls = 4;
  // One fault list per thread, so no two threads write to the same vector; they are read only
  // after all threads have joined.
  std::vector<std::vector<std::string>> faults(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const std::string& domain = domains[(t + i) % 3];
        if (Error err = client.SetDdnsRecord(domain, "www", "192.0.2.7")) {
          faults[t].push_back(domain + ": " + err.Message());
        }
        // A concurrent call for the same domain may replace the stored list, but with the same
        // contents, so the check holds whichever call stored last.
        std::shared_ptr<const StoredRecords> list = client.StoredList(domain);
        if (!list || list->size() != 1 || (*list)[0].Id != domain + "-id") {
          faults[t].push_back(domain + ": stored list is not the domain's own");
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(faults[t], std::vector<std::string>{}) << t;

  int lists = 0;
  std::map<std::string, int> updates;
  for (const Request& req : server.Requests()) {
    if (req.Target == "/Record.List") ++lists;
    if (req.Target == "/Record.Ddns") {
      ++updates[FormField(req.Body, "record_id")];
    }
  }
  // Each call lists afresh rather than reusing a stored list, so there is one listing per call: 8
  // × 4 = 32.
  EXPECT_EQ(lists, threads * calls);
  const std::map<std::string, int> wantUpdates = {
      {"a.example-id", 11}, {"b.example-id", 11}, {"c.example-id", 10}};
  EXPECT_EQ(updates, wantUpdates);
}

}  // namespace
}  // namespace tolva
