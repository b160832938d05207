// tolva/dnspod_test.cpp: how the service's answers decide what SetDdnsRecord
// does, which requests it sends and what stays stored.
#include "tolva/dnspod.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/form_field.h"
#include "tests/support/loopback_server.h"

namespace tolva {
namespace {

using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;

const EnvLookup noEnv = testsupport::NoEnvironment();

const char token[] = "12345,s3cr3tT0ken";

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

// A DNSPod stand-in that answers each operation from a script the test can
// change between calls, and records every request.
class FakeApi {
 public:
  void Script(Response list, Response ddns) {
    const std::lock_guard<std::mutex> lock(mutex);
    listAnswer = std::move(list);
    ddnsAnswer = std::move(ddns);
  }
  std::string Base() const { return server.Url("/"); }
  std::vector<Request> Requests() const { return server.Requests(); }

 private:
  Response respond(const Request& req) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (req.Target == "/Record.List") return listAnswer;
    if (req.Target == "/Record.Ddns") return ddnsAnswer;
    return answer("no such operation", 404);
  }

  std::mutex mutex;  // guards the two answers
  Response listAnswer, ddnsAnswer;
  LoopbackServer server{{}, [this](const Request& req) { return respond(req); }};
};

using testsupport::FormField;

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
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{" << testing::PrintToString(o.Result) << ", " << o.Sent << ", " << o.Stored << "}";
}

// Lists the domain once with a successful answer, then calls SetDdnsRecord
// with the service answering `list` and `ddns`.
Outcome setRecord(const Response& list, const Response& ddns, const std::string& address) {
  HttpClient http(noEnv);
  FakeApi api;
  DNSPod client(http, token, api.Base());
  api.Script(answer(R"({"status":{"code":"1","message":"seed"}})"), answer(ddnsOk));
  if (client.GetRecordList("example.com")) return {"seed listing failed", "", ""};
  const std::shared_ptr<const StoredRecords> seed = client.StoredList("example.com");

  api.Script(list, ddns);
  Outcome out;
  const Error err = client.SetDdnsRecord("example.com", "www", address);
  out.Result = err ? "fail: " + err.Message() : "ok";
  EXPECT_EQ(out.Result.find("s3cr3t"), std::string::npos);
  const std::vector<Request> requests = api.Requests();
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
  out.Stored = stored == seed ? "kept" : "new";
  return out;
}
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
  const Outcome notFound = {"fail: record not found", "List", "new"};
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
  const std::string withWww = R"(,"records":[)" + www + "]}";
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
  const std::string sent = "List Ddns 1";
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
  EXPECT_EQ(setRecord(broken(), answer(ddnsOk), "192.0.2.7"),
            (Outcome{brokenText, "List", "kept"}));
  EXPECT_EQ(setRecord(answer(listOk(www)), broken(), "192.0.2.7"),
            (Outcome{brokenText, "List Ddns 1", "new"}));
  // Only the decoded code counts, never the HTTP status.
  EXPECT_EQ(setRecord(answer(listOk(www), 500), answer(ddnsOk, 404), "192.0.2.7"),
            (Outcome{"ok", "List Ddns 1", "new"}));
}

TEST(DnspodSetDdnsRecord, SendsAnIpv6AddressUnchecked) {
  EXPECT_EQ(setRecord(listOk(www), R"({"status":{"code":"26"}})", "2001:db8::1"),
            (Outcome{"fail: update record error", "List Ddns 1", "new"}));
  EXPECT_EQ(setRecord(listOk(record("1", "www", "A", "2001:db8::1")), ddnsOk, "2001:db8::1"),
            (Outcome{"ok", "List", "new"}));
}

}  // namespace
}  // namespace tolva
