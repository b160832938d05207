#include "tolva/cycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "tests/support/environment.h"
#include "tests/support/form_field.h"
#include "tests/support/loopback_server.h"

namespace tolva {
namespace {

using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;

// A fake DNSPod API on loopback: one A record per "prefix.domain", each
// holding 192.0.2.1 at first; domains in `failing` answer with a failure code.
class FakeApi {
 public:
  FakeApi() : server({}, [this](const Request& r) { return answer(r); }) {}

  std::string Base() const { return server.Url("/"); }
  void Fail(const std::string& domain) {
    std::lock_guard<std::mutex> lock(mutex);
    failing.insert(domain);
  }
  // The requests so far, as "List domain" and "Ddns domain prefix value".
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

 private:
  static std::string field(const std::string& body, const std::string& key) {
    return testsupport::FormField(body, key, "");
  }

  Response answer(const Request& r) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string domain = field(r.Body, "domain");
    Response out;
    if (failing.count(domain)) {
      out.Body = R"({"status":{"code":"-1","message":"no"}})";
    } else if (r.Target == "/Record.List") {
      calls.push_back("List " + domain);
      out.Body = R"({"status":{"code":"1"},"records":[)";
      bool first = true;
      for (const auto& [name, value] : values) {
        if (!name.ends_with("." + domain)) continue;
        out.Body += std::string(first ? "" : ",") + R"({"id":"7","type":"A","line":"x","name":")" +
                    name.substr(0, name.size() - domain.size() - 1) + R"(","value":")" + value +
                    "\"}";
        first = false;
      }
      out.Body += "]}";
    } else {
      const std::string prefix = field(r.Body, "sub_domain");
      const std::string value = field(r.Body, "value");
      calls.push_back("Ddns " + domain + " " + prefix + " " + value);
      values[prefix + "." + domain] = value;
      out.Body = R"({"status":{"code":"1"}})";
    }
    return out;
  }

  mutable std::mutex mutex;  // guards failing, calls, values
  std::set<std::string> failing;
  std::vector<std::string> calls;
  std::map<std::string, std::string> values = {{"home.a.test", "192.0.2.1"},
                                               {"nas.b.test", "192.0.2.1"}};
  LoopbackServer server;
};

// Runs cycles against FakeApi with an address the test sets, and collects
// the log lines (without their time stamps).
class CycleTest : public ::testing::Test {
 protected:
  CycleTest()
      : out(std::tmpfile()),
        log(fileno(out), [] { return std::time_t{0}; }),
        http(testsupport::NoEnvironment()),
        client(http, "1,secret", api.Base()) {
    config.LoginToken = "1,secret";
    config.DomainList = {{"a.test", "home"}, {"b.test", "nas"}};
  }
  ~CycleTest() override { std::fclose(out); }

  // Runs one cycle with `address` as the lookup's answer (empty: it fails) and
  // returns the lines it logged.
  std::vector<std::string> Cycle(const std::string& address) {
    const long start = std::ftell(out);
    const CycleServices services{[&address]() -> Result<std::string> {
                                   if (address.empty()) return {{}, Error::Fail("lookup failed")};
                                   return {address, {}};
                                 },
                                 log, last};
    UpdateDnspodRecords(client, config, services);
    EXPECT_TRUE(log.Flush(std::chrono::seconds(5)));
    std::fseek(out, 0, SEEK_END);
    const long end = std::ftell(out);
    std::string text(static_cast<size_t>(end - start), '\0');
    std::fseek(out, start, SEEK_SET);
    const size_t n = std::fread(text.data(), 1, text.size(), out);
    std::fseek(out, 0, SEEK_END);
    text.resize(n);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      lines.push_back(line.substr(std::min(line.size(), size_t{20})));  // drop the time stamp
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
  }

  FakeApi api;
  FILE* out;
  Logger log;
  LastPublicIp last;
  HttpClient http;
  DNSPod client;
  Config config;
};

using Lines = std::vector<std::string>;

TEST_F(CycleTest, FirstCycleWalksEveryRecordThenReportsNoChange) {
  EXPECT_EQ(Cycle("192.0.2.1"), (Lines{"公网IP：192.0.2.1，域名记录：home.a.test，刷新成功",
                                       "公网IP：192.0.2.1，域名记录：nas.b.test，刷新成功"}));
  // Both records held the address already: listed, never updated.
  EXPECT_EQ(api.Calls(), (Lines{"List a.test", "List b.test"}));
  EXPECT_EQ(last.Get(), "192.0.2.1");

  EXPECT_EQ(Cycle("192.0.2.1"), (Lines{"公网IP：192.0.2.1，没有变化"}));
  EXPECT_EQ(api.Calls().size(), 2u);

  // A change, and a change back to an earlier address, each walk again.
  Cycle("198.51.100.9");
  EXPECT_EQ(Cycle("192.0.2.1"), (Lines{"公网IP：192.0.2.1，域名记录：home.a.test，刷新成功",
                                       "公网IP：192.0.2.1，域名记录：nas.b.test，刷新成功"}));
  const Lines calls = api.Calls();
  EXPECT_EQ(Lines(calls.begin() + 2, calls.end()),
            (Lines{"List a.test", "Ddns a.test home 198.51.100.9", "List b.test",
                   "Ddns b.test nas 198.51.100.9", "List a.test", "Ddns a.test home 192.0.2.1",
                   "List b.test", "Ddns b.test nas 192.0.2.1"}));
}

TEST_F(CycleTest, OneSuccessPublishesTheAddressSoFailedRecordsWaitForAChange) {
  api.Fail("a.test");
  EXPECT_EQ(Cycle("203.0.113.5"), (Lines{"公网IP：203.0.113.5，域名记录：home.a.test，刷新失败",
                                         "公网IP：203.0.113.5，域名记录：nas.b.test，刷新成功"}));
  EXPECT_EQ(Cycle("203.0.113.5"), (Lines{"公网IP：203.0.113.5，没有变化"}));
}

TEST_F(CycleTest, AllRecordsFailingAreAllTriedAgain) {
  api.Fail("a.test");
  api.Fail("b.test");
  const Lines failed = {"公网IP：203.0.113.5，域名记录：home.a.test，刷新失败",
                        "公网IP：203.0.113.5，域名记录：nas.b.test，刷新失败"};
  EXPECT_EQ(Cycle("203.0.113.5"), failed);
  EXPECT_EQ(Cycle("203.0.113.5"), failed);
  EXPECT_EQ(last.Get(), "");
}

TEST_F(CycleTest, FailedLookupLogsNothingAndChangesNothing) {
  EXPECT_EQ(Cycle(""), Lines{});
  EXPECT_TRUE(api.Calls().empty());
  EXPECT_EQ(last.Get(), "");
}

}  // namespace
}  // namespace tolva
