#include "tolva/cycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/fake_dnspod.h"
#include "tests/support/temp_dir.h"

namespace tolva {
namespace {

using testsupport::FakeDnspod;

using Lines = std::vector<std::string>;

// Runs cycles against a fake DNSPod holding an A and an AAAA record for each of
// home.a.test and nas.b.test, with lookup answers the test sets (empty: the
// lookup fails) and whose calls it counts. The configuration names the A
// records; a test of both families sets its own.
class CycleTest : public ::testing::Test {
 protected:
  CycleTest()
      : out(std::tmpfile()),
        log(fileno(out), [] { return std::time_t{0}; }),
        http(testsupport::NoEnvironment()),
        client(http, "1,secret", api.Base()) {
    config.LoginToken = "1,secret";
    config.DomainList = {{"a.test", "home"}, {"b.test", "nas"}};
    api.AddRecord("a.test", "home", "192.0.2.1", "A");
    api.AddRecord("a.test", "home", "2400:cb00:2048::1", "AAAA");
    api.AddRecord("b.test", "nas", "192.0.2.1", "A");
    api.AddRecord("b.test", "nas", "2400:cb00:2048::1", "AAAA");
  }
  ~CycleTest() override { std::fclose(out); }

  // One cycle with these answers; the lines it logged, without time stamps.
  Lines Cycle(const std::string& v4, const std::string& v6 = "") {
    auto lookup = [](const std::string& address, int& count) {
      return [&address, &count]() -> Result<std::string> {
        ++count;
        if (address.empty()) return {{}, Error::Fail("lookup failed")};
        return {address, {}};
      };
    };
    UpdateDnspodRecords(
        client, config,
        {{{IpFamily::V4, lookup(v4, lookups4)}, {IpFamily::V6, lookup(v6, lookups6)}},
         log,
         last,
         onChange});
    EXPECT_TRUE(log.Flush(std::chrono::seconds(5)));
    Lines all;
    std::rewind(out);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) {
      std::string line(buffer);
      if (line.ends_with('\n')) line.pop_back();
      all.push_back(line.substr(std::min(line.size(), size_t{20})));  // drop the time stamp
    }
    const Lines fresh(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return fresh;
  }
  // The requests since the last call, as "List domain" and "<operation>
  // domain prefix value".
  Lines Calls() {
    const Lines all = api.Calls();
    Lines calls(all.begin() + static_cast<long>(callsSeen), all.end());
    callsSeen = all.size();
    return calls;
  }

  FakeDnspod api;
  FILE* out;
  size_t seen = 0, callsSeen = 0;
  int lookups4 = 0, lookups6 = 0;
  Logger log;
  LastPublicIp last;
  HttpClient http;
  DNSPod client;
  Config config;
  OnChangeRunner* onChange = nullptr;
};

TEST_F(CycleTest, FirstCycleWalksEveryRecordThenReportsNoChange) {
  EXPECT_EQ(Cycle("192.0.2.1"), (Lines{"公网IP：192.0.2.1，域名记录：home.a.test，刷新成功",
                                       "公网IP：192.0.2.1，域名记录：nas.b.test，刷新成功"}));
  // Both records held the address already: listed, never updated.
  EXPECT_EQ(Calls(), (Lines{"List a.test", "List b.test"}));
  EXPECT_EQ(last.Get(IpFamily::V4), "192.0.2.1");

  EXPECT_EQ(Cycle("192.0.2.1"), (Lines{"公网IP：192.0.2.1，没有变化"}));
  EXPECT_TRUE(Calls().empty());

  // A change, and a change back to an earlier address, each walk again.
  Cycle("198.51.100.9");
  EXPECT_EQ(Cycle("192.0.2.1"), (Lines{"公网IP：192.0.2.1，域名记录：home.a.test，刷新成功",
                                       "公网IP：192.0.2.1，域名记录：nas.b.test，刷新成功"}));
  EXPECT_EQ(Calls(),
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
  EXPECT_EQ(last.Get(IpFamily::V4), "");
}

TEST_F(CycleTest, AWalkThatTriedRecordsRunsTheProgramWithWhatItDidAndNoOtherDoes) {
  const testsupport::TempDir dir("tolva-cycle");
  ASSERT_FALSE(dir.path.empty());
  const std::string runs = dir.path + "/runs";
  const std::string program = dir.Write(
      "changed", "#!/bin/sh\necho \"$TOLVA_TYPE|$TOLVA_ADDRESS|$TOLVA_UPDATED|$TOLVA_FAILED\" >> " +
                     runs + "\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  OnChangeRunner runner(program, log, fileno(out));
  onChange = &runner;
  api.Fail("a.test");
  Cycle("203.0.113.5");
  ASSERT_TRUE(runner.Idle(std::chrono::seconds(10)));
  const auto readAll = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(readAll(runs), "A|203.0.113.5|nas.b.test|home.a.test\n");
  Cycle("203.0.113.5");  // no change
  Cycle("");             // no address
  api.Fail("b.test");
  Cycle("198.51.100.9");
  ASSERT_TRUE(runner.Idle(std::chrono::seconds(10)));
  EXPECT_EQ(readAll(runs),
            "A|203.0.113.5|nas.b.test|home.a.test\nA|198.51.100.9||home.a.test nas.b.test\n");
}

TEST_F(CycleTest, FailedLookupLogsNothingAndChangesNothing) {
  EXPECT_EQ(Cycle(""), Lines{});
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(last.Get(IpFamily::V4), "");
}

// Both families: the AAAA records of home.a.test and nas.b.test, and the A
// record of home.a.test between them.
const std::vector<DomainConfig> families = {{"a.test", "home", IpFamily::V6},
                                            {"a.test", "home", IpFamily::V4},
                                            {"b.test", "nas", IpFamily::V6}};
const char v6a[] = "2400:cb00:2048::7";

TEST_F(CycleTest, WalksTheARecordsThenTheAaaaRecordsEachAgainstItsOwnAddress) {
  config.DomainList = families;
  EXPECT_EQ(Cycle("203.0.113.5", v6a),
            (Lines{"公网IP：203.0.113.5，域名记录：home.a.test，刷新成功",
                   "公网IP：2400:cb00:2048::7，域名记录：home.a.test，刷新成功",
                   "公网IP：2400:cb00:2048::7，域名记录：nas.b.test，刷新成功"}));
  EXPECT_EQ(Calls(), (Lines{"List a.test", "Ddns a.test home 203.0.113.5", "List a.test",
                            "Modify a.test home 2400:cb00:2048::7", "List b.test",
                            "Modify b.test nas 2400:cb00:2048::7"}));
  EXPECT_EQ(last.Get(IpFamily::V4), "203.0.113.5");
  EXPECT_EQ(last.Get(IpFamily::V6), v6a);

  // One no-change line per family; a change of one walks that family alone.
  EXPECT_EQ(Cycle("203.0.113.5", v6a),
            (Lines{"公网IP：203.0.113.5，没有变化", "公网IP：2400:cb00:2048::7，没有变化"}));
  EXPECT_EQ(Cycle("203.0.113.5", "2400:cb00:2048::8"),
            (Lines{"公网IP：203.0.113.5，没有变化",
                   "公网IP：2400:cb00:2048::8，域名记录：home.a.test，刷新成功",
                   "公网IP：2400:cb00:2048::8，域名记录：nas.b.test，刷新成功"}));
  EXPECT_EQ(Calls(), (Lines{"List a.test", "Modify a.test home 2400:cb00:2048::8", "List b.test",
                            "Modify b.test nas 2400:cb00:2048::8"}));
  EXPECT_EQ(lookups4, 3);
  EXPECT_EQ(lookups6, 3);
}

TEST_F(CycleTest, AFailingFamilyLeavesTheOtherToWalk) {
  config.DomainList = families;
  // The IPv4 lookup fails: the AAAA walk runs all the same.
  EXPECT_EQ(Cycle("", v6a), (Lines{"公网IP：2400:cb00:2048::7，域名记录：home.a.test，刷新成功",
                                   "公网IP：2400:cb00:2048::7，域名记录：nas.b.test，刷新成功"}));
  EXPECT_EQ(last.Get(IpFamily::V4), "");
  // The IPv6 lookup fails: the A walk runs, the AAAA one logs nothing.
  EXPECT_EQ(Cycle("203.0.113.5", ""),
            (Lines{"公网IP：203.0.113.5，域名记录：home.a.test，刷新成功"}));
  EXPECT_EQ(last.Get(IpFamily::V6), v6a);

  // Every AAAA record fails at DNSPod while the A record keeps its address:
  // the AAAA records are tried again next cycle, the A record is not.
  api.Fail("b.test");
  Calls();
  EXPECT_EQ(Cycle("203.0.113.5", "2400:cb00:2048::9"),
            (Lines{"公网IP：203.0.113.5，没有变化",
                   "公网IP：2400:cb00:2048::9，域名记录：home.a.test，刷新成功",
                   "公网IP：2400:cb00:2048::9，域名记录：nas.b.test，刷新失败"}));
  config.DomainList.erase(config.DomainList.begin());  // only nas.b.test left as AAAA
  api.Fail("a.test");
  EXPECT_EQ(Cycle("203.0.113.5", "2400:cb00:2048::a"),
            (Lines{"公网IP：203.0.113.5，没有变化",
                   "公网IP：2400:cb00:2048::a，域名记录：nas.b.test，刷新失败"}));
  EXPECT_EQ(Cycle("203.0.113.5", "2400:cb00:2048::a"),
            (Lines{"公网IP：203.0.113.5，没有变化",
                   "公网IP：2400:cb00:2048::a，域名记录：nas.b.test，刷新失败"}));
  EXPECT_EQ(last.Get(IpFamily::V6), "2400:cb00:2048::9");
}

TEST_F(CycleTest, AFamilyWithoutRecordsAsksNothing) {
  config.DomainList = {{"b.test", "nas", IpFamily::V6}};
  EXPECT_EQ(Cycle("203.0.113.5", v6a),
            (Lines{"公网IP：2400:cb00:2048::7，域名记录：nas.b.test，刷新成功"}));
  EXPECT_EQ(Cycle("203.0.113.5", v6a), (Lines{"公网IP：2400:cb00:2048::7，没有变化"}));
  EXPECT_EQ(lookups4, 0);
  EXPECT_EQ(lookups6, 2);

  config.DomainList = {{"a.test", "home", IpFamily::V4}};
  EXPECT_EQ(Cycle("203.0.113.5", v6a),
            (Lines{"公网IP：203.0.113.5，域名记录：home.a.test，刷新成功"}));
  EXPECT_EQ(lookups4, 1);
  EXPECT_EQ(lookups6, 2);
  EXPECT_EQ(Calls(), (Lines{"List b.test", "Modify b.test nas 2400:cb00:2048::7", "List a.test",
                            "Ddns a.test home 203.0.113.5"}));
}

}  // namespace
}  // namespace tolva
