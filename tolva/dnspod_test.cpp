#include "tolva/dnspod.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace tolva {
namespace {

using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;

const EnvLookup noEnv = [](const char*) -> std::optional<std::string> { return std::nullopt; };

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

// "List", or "Ddns " and the record_id the update carried.
std::vector<std::string> summarise(const std::vector<Request>& requests, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < requests.size(); ++i) {
    const Request& req = requests[i];
    if (req.Target != "/Record.Ddns") {
      out.push_back(req.Target == "/Record.List" ? "List" : req.Target);
      continue;
    }
    size_t at = req.Body.find("record_id=");
    std::string id = at == std::string::npos ? "?" : req.Body.substr(at + 10);
    out.push_back("Ddns " + id.substr(0, id.find('&')));
  }
  return out;
}

std::string listOk(std::string records) {
  return R"({"status":{"code":"1","message":"ok"},"records":[)" + records + "]}";
}
std::string record(std::string id, std::string name, std::string type,
                   std::string value = "198.51.100.1") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","type":")" + type + R"(","value":")" +
         value + R"(","line":"\u9ed8\u8ba4"})";
}
const std::string ddnsOk = R"({"status":{"code":"1","message":"ok"}})";
const std::string readerError = "<the reader's error>";
const std::string exchangeError = "<the exchange's error>";

TEST(DnspodSetDdnsRecord, AnswersDecideOutcomeAndRequests) {
  struct Case {
    const char* name;
    Response list;
    Response ddns = answer(ddnsOk);
    std::optional<std::string> wantErr;  // none: success
    std::vector<std::string> wantRequests;
    bool wantNewList;  // else the list stored before the call is still there
    std::string address = "192.0.2.7";
  };
  const std::string www = record("1", "www", "A");
  const Case cases[] = {
      // Choosing the record.
      {"chosen record updated", answer(listOk(www)), answer(ddnsOk), {}, {"List", "Ddns 1"}, true},
      {"already holds the address",
       answer(listOk(record("1", "www", "A", "192.0.2.7"))),
       answer(ddnsOk),
       {},
       {"List"},
       true},
      {"other type passed over",
       answer(listOk(record("1", "www", "AAAA") + "," + record("2", "www", "CNAME") + "," +
                     record("3", "www", "A"))),
       answer(ddnsOk),
       {},
       {"List", "Ddns 3"},
       true},
      {"first of two wins",
       answer(listOk(record("4", "www", "A") + "," + www)),
       answer(ddnsOk),
       {},
       {"List", "Ddns 4"},
       true},
      {"type by escape",
       answer(listOk(record("5", "www", "\\u0041"))),
       answer(ddnsOk),
       {},
       {"List", "Ddns 5"},
       true},
      {"name in other case",
       answer(listOk(record("1", "WWW", "A"))),
       answer(ddnsOk),
       "record not found",
       {"List"},
       true},
      {"name with extra bytes",
       answer(listOk(record("1", "www ", "A") + "," + record("2", "ww", "A"))),
       answer(ddnsOk),
       "record not found",
       {"List"},
       true},
      {"type in lower case",
       answer(listOk(record("1", "www", "a"))),
       answer(ddnsOk),
       "record not found",
       {"List"},
       true},
      {"empty id stops the walk",
       answer(listOk(record("", "www", "A") + "," + www)),
       answer(ddnsOk),
       "record not found",
       {"List"},
       true},
      {"null id",
       answer(listOk(R"({"id":null,"name":"www","type":"A"})")),
       answer(ddnsOk),
       "record not found",
       {"List"},
       true},
      {"empty records", answer(listOk("")), answer(ddnsOk), "record not found", {"List"}, true},
      {"no records member",
       answer(R"({"status":{"code":"1"}})"),
       answer(ddnsOk),
       "record not found",
       {"List"},
       true},
      {"null records",
       answer(R"({"status":{"code":"1"},"records":null})"),
       answer(ddnsOk),
       "record not found",
       {"List"},
       true},
      // Decoding the list.
      {"other record with a number",
       answer(listOk(www + R"(,{"id":"2","ttl":600})")),
       answer(ddnsOk),
       "member \"ttl\" is not a string",
       {"List"},
       false},
      {"code as a number",
       answer(R"({"status":{"code":1},"records":[)" + www + "]}"),
       answer(ddnsOk),
       "member \"code\" is not a string",
       {"List"},
       false},
      {"status as text",
       answer(R"({"status":"1"})"),
       answer(ddnsOk),
       "member \"status\" is not an object",
       {"List"},
       false},
      {"records as an object",
       answer(R"({"status":{"code":"1"},"records":{}})"),
       answer(ddnsOk),
       "member \"records\" is not an array",
       {"List"},
       false},
      {"unknown members of every kind",
       answer(R"({"x":{"a":[1,{}]},"status":{"code":"1","y":[],"z":null},"w":3,)"
              R"("records":[{"weight":null,"hold":{"a":1},"q":[true],"id":"6","name":"www",)"
              R"("type":"A"}]})"),
       answer(ddnsOk),
       {},
       {"List", "Ddns 6"},
       true},
      {"keys in other case",
       answer(R"({"STATUS":{"Code":"1"},"Records":[{"ID":"7","Name":"www","TYPE":"A"}]})"),
       answer(ddnsOk),
       {},
       {"List", "Ddns 7"},
       true},
      {"trailing garbage", answer(listOk(www) + "x"), answer(ddnsOk), readerError, {"List"}, false},
      {"empty body", answer(""), answer(ddnsOk), "answer holds no JSON value", {"List"}, false},
      {"null body", answer("null"), answer(ddnsOk), "", {"List"}, false},
      {"list exchange fails", broken(), answer(ddnsOk), exchangeError, {"List"}, false},
      // The code of the list answer.
      {"code missing",
       answer(R"({"status":{"message":"no code"},"records":[)" + www + "]}"),
       answer(ddnsOk),
       "no code",
       {"List"},
       false},
      {"code empty",
       answer(R"({"status":{"code":"","message":"empty"}})"),
       answer(ddnsOk),
       "empty",
       {"List"},
       false},
      {"code 0",
       answer(R"({"status":{"code":"0","message":"\u57df\u540d\u4e0d\u5b58\u5728"}})"),
       answer(ddnsOk),
       "\xE5\x9F\x9F\xE5\x90\x8D\xE4\xB8\x8D\xE5\xAD\x98\xE5\x9C\xA8",
       {"List"},
       false},
      {"code near 1",
       answer(R"({"status":{"code":"1 ","message":"m"}})"),
       answer(ddnsOk),
       "m",
       {"List"},
       false},
      {"code 01 without message",
       answer(R"({"status":{"code":"01"}})"),
       answer(ddnsOk),
       "",
       {"List"},
       false},
      {"HTTP status plays no part",
       answer(listOk(www), 500),
       answer(ddnsOk, 404),
       {},
       {"List", "Ddns 1"},
       true},
      // The update answer.
      {"update code 0",
       answer(listOk(www)),
       answer(R"({"status":{"code":"0","message":"x"}})"),
       "update record error",
       {"List", "Ddns 1"},
       true},
      {"update code missing",
       answer(listOk(www)),
       answer(R"({"status":{}})"),
       "update record error",
       {"List", "Ddns 1"},
       true},
      {"update null body",
       answer(listOk(www)),
       answer("null"),
       "update record error",
       {"List", "Ddns 1"},
       true},
      {"update message not read",
       answer(listOk(www)),
       answer(R"({"status":{"code":"1","message":7}})"),
       {},
       {"List", "Ddns 1"},
       true},
      {"update keys in other case",
       answer(listOk(www)),
       answer(R"({"Status":{"CODE":"1"}})"),
       {},
       {"List", "Ddns 1"},
       true},
      {"update code as a number",
       answer(listOk(www)),
       answer(R"({"status":{"code":1}})"),
       "member \"code\" is not a string",
       {"List", "Ddns 1"},
       true},
      {"update empty body",
       answer(listOk(www)),
       answer(""),
       "answer holds no JSON value",
       {"List", "Ddns 1"},
       true},
      {"update trailing garbage",
       answer(listOk(www)),
       answer(ddnsOk + "}"),
       readerError,
       {"List", "Ddns 1"},
       true},
      {"update exchange fails",
       answer(listOk(www)),
       broken(),
       exchangeError,
       {"List", "Ddns 1"},
       true},
      // The address is sent as given, whatever its family.
      {"IPv6 address",
       answer(listOk(www)),
       answer(R"({"status":{"code":"26"}})"),
       "update record error",
       {"List", "Ddns 1"},
       true,
       "2001:db8::1"},
      {"IPv6 address already held",
       answer(listOk(record("1", "www", "A", "2001:db8::1"))),
       answer(ddnsOk),
       {},
       {"List"},
       true,
       "2001:db8::1"},
  };

  // What the exchange itself reports for a broken answer.
  HttpClient http(noEnv);
  std::string brokenText;
  {
    LoopbackServer server({}, [](const Request&) { return broken(); });
    Result<std::string> direct = PostFormRequest(http, server.Url("/Record.List"), Form{});
    ASSERT_TRUE(direct.Err);
    brokenText = direct.Err.Message();
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApi api;
    DNSPod client(http, token, api.Base());
    api.Script(answer(R"({"status":{"code":"1","message":"seed"}})"), answer(ddnsOk));
    ASSERT_FALSE(client.GetRecordList("example.com"));
    const std::shared_ptr<const RecordList> seed = client.StoredList("example.com");
    ASSERT_TRUE(seed);

    api.Script(c.list, c.ddns);
    Error err = client.SetDdnsRecord("example.com", "www", c.address);
    if (!c.wantErr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      std::string want = *c.wantErr;
      const std::string& failed = c.ddns.Body == ddnsOk ? c.list.Body : c.ddns.Body;
      if (want == readerError) want = DecodeRecordList(failed).Err.Message();
      if (want == exchangeError) want = brokenText;
      EXPECT_EQ(err.Message(), want);
      EXPECT_EQ(err.Message().find("s3cr3t"), std::string::npos);
    }
    EXPECT_EQ(summarise(api.Requests(), 1), c.wantRequests);

    const std::shared_ptr<const RecordList> stored = client.StoredList("example.com");
    ASSERT_TRUE(stored);
    if (c.wantNewList) {
      EXPECT_NE(stored, seed);
      EXPECT_EQ(stored->Records.size(), DecodeRecordList(c.list.Body).Value.Records.size());
    } else {
      EXPECT_EQ(stored, seed);
      EXPECT_EQ(stored->Status.Message, "seed");
    }
  }
}

}  // namespace
}  // namespace tolva
