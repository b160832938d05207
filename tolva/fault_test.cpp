// Faults injected into the exchanges of a cycle: each ends within the time
// limit with an error, the cycle reports it as the system defines (nothing for
// a failed lookup, a failure line for a record), and nothing is left behind:
// no thread, no descriptor, no token in an error text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/support/environment.h"
#include "tests/support/loopback_server.h"
#include "tests/support/process_counts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tolva/cycle.h"
#include "tolva/public_ip.h"

namespace tolva {
namespace {

using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;
using testsupport::TestCa;
using namespace std::chrono_literals;

const char token[] = "4242,s3cr3t-t0ken";

// Makes the server for the faulty side; `ca` signs its certificate, `stranger`
// is a CA the client does not trust.
using MakeServer =
    std::function<std::unique_ptr<LoopbackServer>(const TestCa& ca, const TestCa& stranger)>;

// How the exchange reaches the faulty server.
struct Route {
  bool GoneBeforeUse = false;  // the server is destroyed first: nothing listens there
  bool ViaProxy = false;       // the server is a proxy that the exchange goes through
  std::string Host = {};       // the URL's host, when not the server's own
};

struct Fault {
  Fault(std::string name, MakeServer server, Route route = {}, bool endsAtTheLimit = false)
      : name(std::move(name)),
        server(std::move(server)),
        route(std::move(route)),
        endsAtTheLimit(endsAtTheLimit) {}
  std::string name;
  MakeServer server;
  Route route;
  bool endsAtTheLimit;  // nothing but the time limit ends the exchange
};

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

// A plain server whose every answer, to the lookup and to DNSPod alike, is an
// address with `fault` applied. Each fault replaces that body or keeps it from
// being read, so no answer needs DNSPod's shape.
std::unique_ptr<LoopbackServer> plainWith(const std::function<void(Response&)>& fault) {
  return std::make_unique<LoopbackServer>(LoopbackServer::Options{}, [fault](const Request&) {
    Response r;
    r.Body = "192.0.2.9";
    fault(r);
    return r;
  });
}

std::vector<Fault> faults() {
  std::vector<Fault> out;
  out.push_back({"ConnectionRefused",
                 [](const TestCa&, const TestCa&) { return plainWith([](Response&) {}); },
                 {.GoneBeforeUse = true, .ViaProxy = false, .Host = ""}});
  out.push_back({"ResetMidBody", [](const TestCa&, const TestCa&) {
                   return plainWith([](Response& r) {
                     r.Body = std::string(4000, 'x');
                     r.ResetAfterBodyBytes = 100;
                   });
                 }});
  out.push_back({"TruncatedGzip", [](const TestCa&, const TestCa&) {
                   return plainWith([](Response& r) {
                     r.Body = std::string(4000, '1');
                     r.TruncateGzip = true;
                   });
                 }});
  out.push_back({"GzipPastTheCap", [](const TestCa&, const TestCa&) {
                   return plainWith([](Response& r) {
                     r.Body = std::string(ApiBodyLimit + 1, '0');
                     r.Gzip = true;
                   });
                 }});
  out.push_back({"OversizedPlainBody", [](const TestCa&, const TestCa&) {
                   return plainWith(
                       [](Response& r) { r.Body = std::string(ApiBodyLimit + 1, 'y'); });
                 }});
  out.push_back({"NoAnswerHeader",
                 [](const TestCa&, const TestCa&) {
                   return plainWith([](Response& r) { r.NoResponse = true; });
                 },
                 {},
                 true});
  out.push_back({"DrippingBody",
                 [](const TestCa&, const TestCa&) {
                   return plainWith([](Response& r) {
                     r.Body = std::string(1000, 'd');
                     r.DripEvery = 50ms;
                   });
                 },
                 {},
                 true});
  out.push_back({"StalledTlsHandshake",
                 [](const TestCa& ca, const TestCa&) {
                   return std::make_unique<LoopbackServer>(
                       LoopbackServer::Options{.Tls = true, .Ca = &ca, .StallHandshake = true},
                       [](const Request&) { return Response{}; });
                 },
                 {},
                 true});
  out.push_back({"UntrustedCertificate", [](const TestCa&, const TestCa& stranger) {
                   return std::make_unique<LoopbackServer>(
                       LoopbackServer::Options{.Tls = true, .Ca = &stranger},
                       [](const Request&) { return Response{}; });
                 }});
  out.push_back({"CertificateForAnotherHost",
                 [](const TestCa& ca, const TestCa&) {
                   return std::make_unique<LoopbackServer>(
                       LoopbackServer::Options{.Tls = true, .Ca = &ca, .Names = {"other.test"}},
                       [](const Request&) { return Response{}; });
                 },
                 {.GoneBeforeUse = false, .ViaProxy = false, .Host = "localhost"}});
  out.push_back({"RedirectLoop", [](const TestCa&, const TestCa&) {
                   return plainWith([](Response& r) {
                     r.Status = 302;
                     r.Headers = {{"Location", "/again"}};
                   });
                 }});
  out.push_back({"ProxyRefusesConnect",
                 [](const TestCa&, const TestCa&) {
                   return plainWith([](Response& r) {
                     r.Status = 403;
                     r.Reason = "Forbidden";
                     r.Close = true;
                   });
                 },
                 {.GoneBeforeUse = false, .ViaProxy = true, .Host = "api.test"}});
  return out;
}

class FaultConcurrent : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultConcurrent, EndsInTimeAndTheCycleReportsItAsAFailure) {
  const Fault& fault = GetParam();
  const testsupport::TempDir folder("tolva-fault");
  const std::string& dir = folder.path;
  TestCa ca, stranger;
  const std::string caFile = ca.WriteCertFile(dir);
  // A first thread, so that a sanitizer's own background thread is there
  // before the lists. What is not in them is this test's.
  std::thread([] {}).join();
  const std::set<pid_t> threadsBefore = testsupport::ThreadIds();
  const std::set<std::string> fdsBefore = testsupport::Descriptors();
  {
    LoopbackServer goodEcho({}, [](const Request&) {
      Response r;
      r.Body = "192.0.2.9\n";
      return r;
    });
    std::unique_ptr<LoopbackServer> bad = fault.server(ca, stranger);
    ASSERT_FALSE(bad->StartError()) << bad->StartError().Message();
    std::string base = bad->Url("/");
    if (!fault.route.Host.empty()) {
      const std::string scheme = base.substr(0, base.find("://"));
      base = scheme + "://" + fault.route.Host + ":" + std::to_string(bad->Port()) + "/";
    }
    if (fault.route.GoneBeforeUse) bad.reset();
    std::map<std::string, std::string> vars = {{"SSL_CERT_FILE", caFile}};
    if (fault.route.ViaProxy) {
      vars["HTTP_PROXY"] = base;
      base = "https://" + fault.route.Host + "/";
    }
    // The time limit is a setting: a short one for the faults that only it
    // ends proves the same as the real 10 s, and sooner. The others must be
    // ended by the fault, not by the clock; a loaded machine can take longer
    // than the real limit to carry an oversized body, so theirs is far past
    // it, and they must end before it.
    const std::chrono::milliseconds limit = fault.endsAtTheLimit ? 1s : 2min;
    HttpClient http(testsupport::EnvironmentOf(vars), {.Limit = limit, .UserAgent = ""});

    // The lookup fails and the cycle says nothing; a record fails and the
    // cycle says so. Both at once, to keep the slow faults to one limit.
    FILE* lookupLog = std::tmpfile();
    FILE* recordLog = std::tmpfile();
    Logger quiet(fileno(lookupLog)), loud(fileno(recordLog));
    LastPublicIp lastA, lastB;
    const IpFamily v4 = IpFamily::V4;
    DNSPod client(http, token, base);
    const Config config{token, {{"a.test", "www"}}};
    // The lookup fails and its cycle says nothing; a record fails and its
    // cycle says so; and the client's own error for it. All at once, so that
    // the slow faults cost one time limit.
    const auto start = std::chrono::steady_clock::now();
    Error lookupErr;
    std::thread lookupSide([&] {
      UpdateDnspodRecords(client, config,
                          {{{v4,
                             [&] {
                               Result<std::string> ip = GetPublicNetworkIp(http, base + "ip", v4);
                               lookupErr = ip.Err;
                               return ip;
                             }}},
                           quiet,
                           lastA});
    });
    std::thread recordSide([&] {
      UpdateDnspodRecords(
          client, config,
          {{{v4, [&] { return GetPublicNetworkIp(http, goodEcho.Url("/"), v4); }}}, loud, lastB});
    });
    const Error err = client.SetDdnsRecord("a.test", "www", "192.0.2.9");
    lookupSide.join();
    recordSide.join();
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_TRUE(lookupErr);
    ASSERT_TRUE(err);
    // The fault ended it, not the clock, or the clock alone.
    const bool timedOut = err.Message().find("Timeout was reached") != std::string::npos ||
                          err.Message().find("time limit reached") != std::string::npos;
    EXPECT_EQ(timedOut, fault.endsAtTheLimit) << err.Message();
    EXPECT_EQ(err.Message().find("s3cr3t"), std::string::npos) << err.Message();
    EXPECT_EQ(err.Message().find("4242"), std::string::npos) << err.Message();
    // The slow faults end at the client's limit, whatever the load; a limit
    // that started again anywhere (per redirect, per phase) would take twice
    // that, and the dripping body fifty times. The others end before theirs,
    // which an exchange left to the clock cannot, whatever its error says.
    EXPECT_LT(took, fault.endsAtTheLimit ? 2 * limit : limit);
    EXPECT_TRUE(quiet.Flush(5s) && loud.Flush(5s));
    EXPECT_EQ(std::ftell(lookupLog), 0);
    std::fseek(recordLog, 0, SEEK_SET);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, recordLog), nullptr);
    EXPECT_TRUE(std::string(line).ends_with("公网IP：192.0.2.9，域名记录：www.a.test，刷新失败\n"))
        << line;
    EXPECT_EQ(lastB.Get(v4), "");
    std::fclose(lookupLog);
    std::fclose(recordLog);
  }
  // Every server, client and connection is gone with its scope; the servers'
  // threads have been joined, and may stay listed for a moment.
  EXPECT_EQ(testsupport::ThreadsLeftSince(threadsBefore), 0);
  EXPECT_EQ(testsupport::DescriptorsLeftSince(fdsBefore), 0);
}

INSTANTIATE_TEST_SUITE_P(Exchange, FaultConcurrent, ::testing::ValuesIn(faults()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolva
