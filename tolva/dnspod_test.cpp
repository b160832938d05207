// tolva/dnspod_test.cpp: how the service's answers decide what SetDdnsRecord
// does, which requests it sends and what stays stored.
#include "tolva/dnspod.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/data_file.h"
#include "tests/support/environment.h"
#include "tests/support/fake_dnspod.h"
#include "tests/support/form_field.h"
#include "tests/support/loopback_server.h"

namespace tolva {
namespace {

using testsupport::DataFile;
using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;

// No variable is visible to the HTTP client, so no proxy or other setting from the process
// environment can reach the requests these tests send.
const EnvLookup noEnv = testsupport::NoEnvironment();

const char token[] = "12345,s3cr3tT0ken";

// Builds a plain answer from the fake service; the status defaults to 200, and several tests pass
// other statuses to show that the client ignores them.
Response answer(std::string body, int status = 200) {
  Response r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// Promises ten bytes and sends three, so the exchange itself fails.
Response broken() {
  Response r;
  r.Raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  r.Close = true;
  return r;
}

using testsupport::FakeDnspod;
using Op = testsupport::FakeDnspod::Op;
using testsupport::FormField;

// Wraps the given comma-joined record objects in a listing whose status code is "1", the only code
// the client treats as success; an empty argument gives an empty records array.
std::string listOk(const std::string& records) {
  return R"({"status":{"code":"1","message":"ok"},"records":[)" + records + "]}";
}
std::string record(const std::string& id, const std::string& name, const std::string& type,
                   const std::string& value = "198.51.100.1") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","type":")" + type + R"(","value":")" +
         value + R"(","line":"\u9ed8\u8ba4"})";
}
const std::string ddnsOk = R"({"status":{"code":"1","message":"ok"}})";
const std::string www = record("1", "www", "A");

// Reserves the full length first so that building a listing of many thousand pieces does not
// reallocate again and again.
std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// What one SetDdnsRecord call did, in words a table can hold.
struct Outcome {
  std::string Result;  // "ok", or "fail: " and the error's text
  std::string Sent;    // "List", then "Ddns " and the record_id of an update
  std::string Stored;  // "new" list stored under the domain, or the earlier one "kept"
  // Defaulted equality lets EXPECT_EQ compare whole outcomes, so each table row states result,
  // requests and storage in a single value.
  bool operator==(const Outcome&) const = default;
};
// Lets gtest print a mismatched Outcome readably; Result is quoted through PrintToString because
// it may hold text decoded from the service, such as non-ASCII messages.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{" << testing::PrintToString(o.Result) << ", " << o.Sent << ", " << o.Stored << "}";
}

// Lists the domain once with a successful answer, then calls SetDdnsRecord
// with the service answering `list` and `ddns`.
Outcome setRecord(const Response& list, const Response& ddns, const std::string& address) {
  HttpClient http(noEnv);
  FakeDnspod api;
  DNSPod client(http, token, api.Base());
  // This seed answer has no records member, which decodes as an empty list, so a stored entry
  // exists before the call under test and can be compared by pointer afterwards.
  api.Script(Op::List, answer(R"({"status":{"code":"1","message":"seed"}})"));
  // GetRecordList returns an Error that tests true on failure, so a failing seed ends the helper
  // with a result no table row expects.
  if (client.GetRecordList("example.com")) return {"seed listing failed", "", ""};
  const std::shared_ptr<const StoredRecords> seed = client.StoredList("example.com");

  api.Script(Op::List, list);
  api.Script(Op::Ddns, ddns);
  Outcome out;
  // The error text must never carry the token's secret part, whatever the answers were.
  const Error err = client.SetDdnsRecord("example.com", "www", address);
  out.Result = err ? "fail: " + err.Message() : "ok";
  EXPECT_EQ(out.Result.find("s3cr3t"), std::string::npos);
  const std::vector<Request> requests = api.Requests();
  // Starts at one to skip the seed listing; the remaining requests are those made by
  // SetDdnsRecord, in the order they were sent.
  for (size_t i = 1; i < requests.size(); ++i) {
    const Request& req = requests[i];
    if (!out.Sent.empty()) out.Sent += " ";
    if (req.Target == "/Record.Ddns") {
      out.Sent += "Ddns " + FormField(req.Body, "record_id");
    } else {
      out.Sent += req.Target == "/Record.List" ? "List" : req.Target;
    }
  }
  const std::shared_ptr<const StoredRecords> stored = client.StoredList("example.com");
  // The pointers are compared, not their contents: "kept" means the call left the seed entry in
  // place, and "new" means it stored a fresh list, even an empty one.
  out.Stored = stored == seed ? "kept" : "new";
  return out;
}
// Shorthand for the common case: both answers have status 200, the update succeeds, and the target
// address differs from the default record value.
Outcome setRecord(const std::string& list, const std::string& ddns = ddnsOk,
                  const std::string& address = "192.0.2.7") {
  return setRecord(answer(list), answer(ddns), address);
}

TEST(DnspodSetDdnsRecord, ChoosesTheFirstARecordNamedByThePrefix) {
  struct Case {
    const char* name;
    std::string records;
    Outcome want;
  };
  // A listing that decodes and has code "1" is stored even when no record matches, so not-found
  // still reports "new".
  const Outcome notFound = {"fail: record not found", "List", "new"};
  // Names and types are compared byte for byte, yet the type may arrive JSON-escaped because it is
  // compared after decoding. The first record that matches both is the one updated, and one that
  // already holds the address is left without an update request.
  const Case cases[] = {
      {"the one record", www, {"ok", "List Ddns 1", "new"}},
      {"already holds the address", record("1", "www", "A", "192.0.2.7"), {"ok", "List", "new"}},
      {"other types passed over",
       record("1", "www", "AAAA") + "," + record("2", "www", "CNAME") + "," +
           record("3", "www", "A"),
       {"ok", "List Ddns 3", "new"}},
      {"first of two wins", record("4", "www", "A") + "," + www, {"ok", "List Ddns 4", "new"}},
      {"type written as an escape", record("5", "www", "\\u0041"), {"ok", "List Ddns 5", "new"}},
      {"name in other case", record("1", "WWW", "A"), notFound},
      {"name with other bytes", record("1", "www ", "A") + "," + record("2", "ww", "A"), notFound},
      {"type in lower case", record("1", "www", "a"), notFound},
      {"empty id ends the walk", record("", "www", "A") + "," + www, notFound},
      {"null id", R"({"id":null,"name":"www","type":"A"})", notFound},
      {"no records", "", notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setRecord(listOk(c.records)), c.want);
  }
}

TEST(DnspodSetDdnsRecord, ListAnswerDecodingAndCode) {
  struct Case {
    const char* name;
    std::string list;
    Outcome want;
  };
  // A tail that completes a listing after a custom status object; the status is the only part
  // these rows vary.
  const std::string withWww = R"(,"records":[)" + www + "]}";
  // Member keys match in any letter case, unknown members of any kind are skipped, and a member
  // whose type is wrong fails the whole listing, even in a later record. Success needs the code to
  // be exactly "1"; otherwise the message becomes the error text, empty when there is none.
  const Case cases[] = {
      {"no records member",
       R"({"status":{"code":"1"}})",
       {"fail: record not found", "List", "new"}},
      {"null records",
       R"({"status":{"code":"1"},"records":null})",
       {"fail: record not found", "List", "new"}},
      {"another record with a number",
       listOk(www + R"(,{"id":"2","ttl":600})"),
       {"fail: member \"ttl\" is not a string", "List", "kept"}},
      {"code as a number",
       R"({"status":{"code":1})" + withWww,
       {"fail: member \"code\" is not a string", "List", "kept"}},
      {"status as text",
       R"({"status":"1"})",
       {"fail: member \"status\" is not an object", "List", "kept"}},
      {"records as an object",
       R"({"status":{"code":"1"},"records":{}})",
       {"fail: member \"records\" is not an array", "List", "kept"}},
      {"unknown members of every kind",
       R"({"x":{"a":[1,{}]},"status":{"code":"1","y":[],"z":null},"w":3,"records":[)"
       R"({"weight":null,"hold":{"a":1},"q":[true],"id":"6","name":"www","type":"A"}]})",
       {"ok", "List Ddns 6", "new"}},
      {"keys in other case",
       R"({"STATUS":{"Code":"1"},"Records":[{"ID":"7","Name":"www","TYPE":"A"}]})",
       {"ok", "List Ddns 7", "new"}},
      {"trailing garbage",
       listOk(www) + "x",
       {"fail: " + DecodeRecordList("{}x").Err.Message(), "List", "kept"}},
      {"empty body", "", {"fail: answer holds no JSON value", "List", "kept"}},
      {"null body", "null", {"fail: ", "List", "kept"}},
      {"code missing",
       R"({"status":{"message":"no code"})" + withWww,
       {"fail: no code", "List", "kept"}},
      {"code empty",
       R"({"status":{"code":"","message":"empty"}})",
       {"fail: empty", "List", "kept"}},
      {"code 0",
       R"({"status":{"code":"0","message":"\u57df\u540d\u4e0d\u5b58\u5728"}})",
       {"fail: \xE5\x9F\x9F\xE5\x90\x8D\xE4\xB8\x8D\xE5\xAD\x98\xE5\x9C\xA8", "List", "kept"}},
      {"code 1 and a space",
       R"({"status":{"code":"1 ","message":"m"}})",
       {"fail: m", "List", "kept"}},
      {"code 01, no message", R"({"status":{"code":"01"}})", {"fail: ", "List", "kept"}},
      // A listing may hold MaxListedRecords, and no more: a few bytes per
      // record would otherwise grow into gigabytes of records.
      {"as many records as a listing may hold",
       listOk(repeated("{},", MaxListedRecords - 1) + www),
       {"ok", "List Ddns 1", "new"}},
      {"one record more",
       listOk(repeated("{},", MaxListedRecords) + www),
       {"fail: member \"records\" is not an array of at most 100000 items", "List", "kept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setRecord(c.list), c.want);
  }
}

TEST(DnspodSetDdnsRecord, UpdateAnswerDecidesOnlyByItsCode) {
  struct Case {
    const char* name;
    std::string ddns;
    Outcome want;
  };
  // The listing in every row succeeds, so each row reports the same requests and a new stored
  // list, whatever the update answer says.
  const std::string sent = "List Ddns 1";
  // Only a code of exactly "1" counts as success. Any other code, a missing one or a null body
  // yields the same fixed error. The message is never read, so even a number there passes, while a
  // code that is not a string fails decoding.
  const Case cases[] = {
      {"code 1", ddnsOk, {"ok", sent, "new"}},
      {"message not read", R"({"status":{"code":"1","message":7}})", {"ok", sent, "new"}},
      {"keys in other case", R"({"Status":{"CODE":"1"}})", {"ok", sent, "new"}},
      {"code 0",
       R"({"status":{"code":"0","message":"x"}})",
       {"fail: update record error", sent, "new"}},
      {"code missing", R"({"status":{}})", {"fail: update record error", sent, "new"}},
      {"null body", "null", {"fail: update record error", sent, "new"}},
      {"code as a number",
       R"({"status":{"code":1}})",
       {"fail: member \"code\" is not a string", sent, "new"}},
      {"empty body", "", {"fail: answer holds no JSON value", sent, "new"}},
      {"trailing garbage",
       ddnsOk + "}",
       {"fail: " + DecodeRecordList("{}}").Err.Message(), sent, "new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setRecord(listOk(www), c.ddns), c.want);
  }
}

TEST(DnspodSetDdnsRecord, ExchangeFailuresAndStatusesPassThrough) {
  // What the exchange itself reports for a broken answer.
  std::string brokenText;
  {
    HttpClient http(noEnv);
    LoopbackServer server({}, [](const Request&) { return broken(); });
    Result<std::string> direct =
        http.PostFormRequest(server.Url("/Record.List"), Form{}, ApiBodyLimit);
    ASSERT_TRUE(direct.Err);
    brokenText = "fail: " + direct.Err.Message();
  }
  // A failed listing exchange stops before any update and leaves the seed stored.
  EXPECT_EQ(setRecord(broken(), answer(ddnsOk), "192.0.2.7"),
            (Outcome{brokenText, "List", "kept"}));
  // A failed update exchange still leaves the freshly listed records stored.
  EXPECT_EQ(setRecord(answer(listOk(www)), broken(), "192.0.2.7"),
            (Outcome{brokenText, "List Ddns 1", "new"}));
  // Only the decoded code counts, never the HTTP status.
  EXPECT_EQ(setRecord(answer(listOk(www), 500), answer(ddnsOk, 404), "192.0.2.7"),
            (Outcome{"ok", "List Ddns 1", "new"}));
}

// SetDdnsRecord passes an IPv6 address to the A record's update as is. The service's refusal (code
// 26 here) becomes the generic update error, and a record whose value already equals the address
// is not updated.
TEST(DnspodSetDdnsRecord, SendsAnIpv6AddressUnchecked) {
  EXPECT_EQ(setRecord(listOk(www), R"({"status":{"code":"26"}})", "2001:db8::1"),
            (Outcome{"fail: update record error", "List Ddns 1", "new"}));
  EXPECT_EQ(setRecord(listOk(record("1", "www", "A", "2001:db8::1")), ddnsOk, "2001:db8::1"),
            (Outcome{"ok", "List", "new"}));
}

// Shaped like the service's real Record.List answers: extra top-level members,
// numbers and booleans where nothing is declared, and records with every member.
TEST(DnspodRecordList, DecodesAServiceShapedAnswer) {
  // The fixture holds three records, NS, A and MX; the middle one is checked member by member.
  Result<RecordList> got = DecodeRecordList(DataFile("dnspod/list_ok.json"));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Value.Status.Code, "1");
  EXPECT_EQ(got.Value.Status.Message, "Action completed successful");
  EXPECT_EQ(got.Value.Status.CreatedAt, "2024-05-06 10:11:12");
  ASSERT_EQ(got.Value.Records.size(), 3u);
  const RecordInfo& r = got.Value.Records[1];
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

// Fields appear in name order: domain, format, login_token, then record_id, record_line,
// sub_domain and value. The comma in the token becomes %2C, a space becomes +, a colon becomes
// %3A, and the line name is sent as percent-encoded UTF-8.
TEST(DnspodSetDdnsRecord, SendsExactRequestBodies) {
  HttpClient http(noEnv);
  const std::string listAnswer = DataFile("dnspod/list_ok.json");
  const std::string updateAnswer = DataFile("dnspod/ddns_ok.json");
  LoopbackServer server({}, [&](const Request& req) {
    if (req.Target == "/api/Record.List") return answer(listAnswer);
    if (req.Target == "/api/Record.Ddns") return answer(updateAnswer);
    return answer("", 404);
  });
  // The base URL ends in "/api/", and each operation's name is appended to form the request
  // target.
  DNSPod client(http, token, server.Url("/api/"));
  ASSERT_FALSE(client.SetDdnsRecord("example.com", "my home", "192.0.2.7"));
  ASSERT_FALSE(client.SetDdnsRecord("example.com", "my home", "2001:db8::1"));

  const std::string list = "domain=example.com&format=json&login_token=12345%2Cs3cr3tT0ken";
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
  // A domain that was never listed has no stored entry, and StoredList returns a null pointer for
  // it.
  EXPECT_FALSE(client.StoredList("example.org"));
}

TEST(DnspodSetDdnsRecord, EmptyValuesAreStillSent) {
  HttpClient http(noEnv);
  LoopbackServer server({}, [](const Request& req) {
    return answer(req.Target == "/Record.List"
                      ? R"({"status":{"code":"1"},"records":[{"id":"9","name":"","type":"A"}]})"
                      : ddnsOk);
  });
  // An empty token, domain and prefix are all sent as empty fields. A record with an empty name
  // matches the empty prefix, and a record without a line sends an empty record_line.
  DNSPod client(http, "", server.Url("/"));
  ASSERT_FALSE(client.SetDdnsRecord("", "", "192.0.2.7"));
  const std::vector<Request> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Body, "domain=&format=json&login_token=");
  EXPECT_EQ(
      got[1].Body,
      "domain=&format=json&login_token=&record_id=9&record_line=&sub_domain=&value=192.0.2.7");
}

// A listing of `records` and an update answer of `modify`; SetAddressRecord for
// "www" of `type` at `address`: "ok" or "fail: " and the error, then the
// operations sent, each update with its record_id.
std::string setTyped(const std::string& records, IpFamily type,
                     const std::string& address = "2400:cb00:2048::7",
                     const std::string& modify = ddnsOk) {
  HttpClient http(noEnv);
  FakeDnspod api;
  api.Script(Op::List, answer(listOk(records)));
  api.Script(Op::Ddns, answer(modify));
  api.Script(Op::Modify, answer(modify));
  DNSPod client(http, token, api.Base());
  const Error err = client.SetAddressRecord("example.com", "www", address, type);
  // Appended piece by piece, not "text" + a string: GCC 12 warns wrongly
  // (-Wrestrict) about that form once it is inlined in an optimised build.
  std::string out = err ? "fail: " : "ok";
  if (err) out += err.Message();
  for (const Request& req : api.Requests()) {
    out += ' ';
    out += req.Target.substr(1);
    if (req.Target != "/Record.List") {
      out += ' ';
      out += FormField(req.Body, "record_id");
    }
  }
  return out;
}

TEST(DnspodSetDdnsRecord, ChoosesTheFirstRecordOfTheTypeNamedByThePrefix) {
  struct Case {
    const char* name;
    std::string records;
    IpFamily type;
    std::string want;
  };
  // V4 looks for A records and updates through Record.Ddns; V6 looks for AAAA records and updates
  // through Record.Modify, as the expected strings show.
  const IpFamily A = IpFamily::V4, AAAA = IpFamily::V6;
  const std::string both = record("1", "www", "A") + "," + record("2", "www", "AAAA", "2400::1") +
                           "," + record("3", "www", "AAAA", "2400::2");
  const std::string notFound = "fail: record not found Record.List";
  // A record is left alone only when its value parses as the same address, even when spelled
  // differently, such as in capitals or with zeros written out. A value that does not parse, an
  // empty value or an address of the other family always triggers an update.
  const Case cases[] = {
      {"AAAA beside A", both, AAAA, "ok Record.List Record.Modify 2"},
      {"A beside AAAA", both, A, "ok Record.List Record.Ddns 1"},
      {"AAAA before A", record("2", "www", "AAAA", "2400::1") + "," + record("1", "www", "A"), AAAA,
       "ok Record.List Record.Modify 2"},
      {"A only", record("1", "www", "A"), AAAA, notFound},
      {"AAAA only", record("2", "www", "AAAA"), A, notFound},
      {"type in lower case", record("2", "www", "aaaa"), AAAA, notFound},
      {"name in other case", record("2", "WWW", "AAAA"), AAAA, notFound},
      {"empty id ends the walk", record("", "www", "AAAA") + "," + record("2", "www", "AAAA"), AAAA,
       notFound},
      // The value counts as the address it reads as, however it is written.
      {"holds the address", record("2", "www", "AAAA", "2400:cb00:2048::7"), AAAA,
       "ok Record.List"},
      {"holds it in another spelling", record("2", "www", "AAAA", "2400:CB00:2048:0:0::0007"), AAAA,
       "ok Record.List"},
      {"another address", record("2", "www", "AAAA", "2400:cb00:2048::8"), AAAA,
       "ok Record.List Record.Modify 2"},
      {"a value that is no address", record("2", "www", "AAAA", "2400:cb00:2048::7 "), AAAA,
       "ok Record.List Record.Modify 2"},
      {"an empty value", record("2", "www", "AAAA", ""), AAAA, "ok Record.List Record.Modify 2"},
      {"an IPv4 value", record("2", "www", "AAAA", "203.0.113.7"), AAAA,
       "ok Record.List Record.Modify 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setTyped(c.records, c.type), c.want);
  }
}

TEST(DnspodSetDdnsRecord, ModifyAnswerDecidesByItsCode) {
  const std::string aaaa = record("2", "www", "AAAA");
  const std::string sent = " Record.List Record.Modify 2";
  EXPECT_EQ(setTyped(aaaa, IpFamily::V6, "2400:cb00:2048::7", R"({"status":{"code":"1"}})"),
            "ok" + sent);
  EXPECT_EQ(setTyped(aaaa, IpFamily::V6, "2400:cb00:2048::7",
                     R"({"status":{"code":"33","message":"too many AAAA records"}})"),
            "fail: update record error" + sent);
  // An answer that is not JSON fails decoding, and the expected text comes from DecodeUpdateAnswer
  // itself.
  EXPECT_EQ(setTyped(aaaa, IpFamily::V6, "2400:cb00:2048::7", "<html>"),
            "fail: " + DecodeUpdateAnswer("<html>").Err.Message() + sent);
}

TEST(DnspodSetDdnsRecord, SendsTheExactModifyBody) {
  HttpClient http(noEnv);
  LoopbackServer server({}, [](const Request& req) {
    if (req.Target == "/api/Record.List") {
      return answer(listOk(
          R"({"id":"1000007","ttl":"600","value":"2400:cb00:2048::1","enabled":"1","name":"my home",)"
          R"("line":"\u9ed8\u8ba4","line_id":"0","type":"AAAA"},)"
          R"({"id":"1000008","ttl":"","value":"2400:cb00:2048::1","enabled":"0","name":"nas",)"
          R"("line":"电信","type":"AAAA"},)"
          R"({"id":"1000009","value":"2400:cb00:2048::1","name":"box","line":"x","type":"AAAA"})"));
    }
    // Record.Modify gets a success body under a 404 status; because only the decoded code counts,
    // those updates still succeed.
    return answer(req.Target == "/api/Record.Modify" ? ddnsOk : "", 404);
  });
  DNSPod client(http, token, server.Url("/api/"));
  // Each prefix is a separate call, and each call makes its own listing request before its update.
  for (const char* prefix : {"my home", "nas", "box"}) {
    SCOPED_TRACE(prefix);
    EXPECT_FALSE(client.SetAddressRecord("example.com", prefix, "2400:cb00:2048::7", IpFamily::V6));
  }

  const std::string common = "domain=example.com&format=json&login_token=12345%2Cs3cr3tT0ken";
  const std::vector<std::string> want = {
      // An enabled record stays enabled, and keeps its TTL.
      common +
          "&record_id=1000007&record_line=%E9%BB%98%E8%AE%A4&record_type=AAAA&status=enable"
          "&sub_domain=my+home&ttl=600&value=2400%3Acb00%3A2048%3A%3A7",
      // A disabled one stays disabled; an empty TTL is left to the service.
      common +
          "&record_id=1000008&record_line=%E7%94%B5%E4%BF%A1&record_type=AAAA&status=disable"
          "&sub_domain=nas&value=2400%3Acb00%3A2048%3A%3A7",
      // Without "enabled" the record counts as enabled, as DNSPod takes it.
      common +
          "&record_id=1000009&record_line=x&record_type=AAAA&status=enable&sub_domain=box"
          "&value=2400%3Acb00%3A2048%3A%3A7",
  };
  std::vector<std::string> got;
  for (const Request& req : server.Requests()) {
    if (req.Target == "/api/Record.List") {
      EXPECT_EQ(req.Body, common);  // the same listing as for A records
      continue;
    }
    EXPECT_EQ(req.Target, "/api/Record.Modify");
    EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
    got.push_back(req.Body);
  }
  EXPECT_EQ(got, want);
}

// Eight threads each make four calls, choosing domain (t + i) % 3. Counting the pairs gives 11
// calls for a.example, 11 for b.example and 10 for c.example, 32 in all. Each call lists once and
// updates once, so there are 32 listings and each domain's A id is updated that many times.
TEST(DnspodConcurrent, ManyThreadsOneClient) {
  // Each domain's answer names the domain in its A record's id, so a list
  // stored under the wrong domain or a torn one shows.
  auto respond = [](const Request& req) {
    // The CNAME with id "1" comes first in every listing, so each update must skip it and send the
    // domain's A record id.
    if (req.Target == "/Record.Ddns") return answer(ddnsOk);
    const std::string domain = FormField(req.Body, "domain");
    return answer(R"({"status":{"code":"1","message":")" + domain + R"("},"records":[)" +
                  record("1", "www", "CNAME") + "," + record(domain + "-id", "www", "A") + "]}");
  };
  HttpClient http(noEnv);
  LoopbackServer server({}, respond);
  DNSPod client(http, token, server.Url("/"));
  const std::string domains[] = {"a.example", "b.example", "c.example"};
  constexpr int threads = 8, calls = 4;
  // Each thread writes only to its own vector, so the threads never write to shared test state,
  // and the vectors are read only after every join.
  std::vector<std::vector<std::string>> faults(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const std::string& domain = domains[(t + i) % 3];
        if (Error err = client.SetDdnsRecord(domain, "www", "192.0.2.7")) {
          faults[t].push_back(domain + ": " + err.Message());
        }
        // Another thread may have stored a newer list for the same domain in the meantime; its
        // contents are identical, so the id check still holds.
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
  EXPECT_EQ(lists, threads * calls);
  const std::map<std::string, int> wantUpdates = {
      {"a.example-id", 11}, {"b.example-id", 11}, {"c.example-id", 10}};
  EXPECT_EQ(updates, wantUpdates);
}

}  // namespace
}  // namespace tolva
