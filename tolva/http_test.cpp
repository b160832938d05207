#include "tolva/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/environment.h"
#include "tests/support/loopback_server.h"
#include "tests/support/process_counts.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tolva/curl_option.h"

namespace tolva {
namespace {

using testing::HasSubstr;
using testsupport::LoopbackServer;
using testsupport::Request;
using testsupport::Response;
using testsupport::TestCa;
using namespace std::chrono_literals;

using testsupport::EnvironmentOf;
using testsupport::TempDir;

const EnvLookup noEnv = testsupport::NoEnvironment();

// The error of an exchange, or what it returned instead.
std::string failure(const Result<std::string>& r) {
  return r.Err ? r.Err.Message() : "no error, body: " + r.Value;
}

// The answer cap for these exchanges: above every body but the ones that test it.
constexpr size_t testCap = 64 * 1024;

Response text(std::string body, int status = 200) {
  Response r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// Answers "/to/<status>" with that redirect to /final, and /final with the
// method and body it received.
Response redirector(const Request& req) {
  if (req.Target.starts_with("/to/")) {
    Response r;
    r.Status = std::atoi(req.Target.c_str() + 4);
    r.Reason = "Moved";
    r.Headers = {{"Location", "/final"}};
    return r;
  }
  if (req.Target == "/nolocation/302" || req.Target == "/nolocation/307") {
    Response r = text("moved body");
    r.Status = std::atoi(req.Target.c_str() + 12);
    return r;
  }
  if (req.Target.starts_with("/emptylocation/")) {
    Response r = text("moved body");
    r.Status = std::atoi(req.Target.c_str() + 15);
    r.Headers = {{"Location", ""}};
    return r;
  }
  if (req.Target == "/loop") {
    Response r;
    r.Status = 302;
    r.Headers = {{"Location", "/loop"}};
    return r;
  }
  if (req.Target == "/ftp") {
    Response r;
    r.Status = 301;
    r.Headers = {{"Location", "ftp://127.0.0.1/x"}};
    return r;
  }
  return text(req.Method + " " + req.Body);
}

TEST(HttpRedirect, FollowsTheMethodRulesForEachStatus) {
  LoopbackServer server({}, redirector);
  ASSERT_FALSE(server.StartError()) << server.StartError().Message();
  HttpClient http(noEnv);
  Form form;
  form.Set("k", "v w");
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {301, "GET "}, {302, "GET "}, {303, "GET "}, {307, "POST k=v+w"}, {308, "POST k=v+w"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto [body, err] =
        http.PostFormRequest(server.Url("/to/" + std::to_string(c.status)), form, testCap);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(body, c.want);
  }
  for (const Request& r : server.Requests()) {
    if (r.Method == "GET") {
      EXPECT_TRUE(r.Body.empty()) << r.Target;
    }
    // Nothing beyond what the exchange needs.
    EXPECT_TRUE(r.Header("Expect").empty());
    EXPECT_TRUE(r.Header("Cookie").empty());
    EXPECT_TRUE(r.Header("Accept").empty());
  }
}

TEST(HttpRedirect, FailsOrStopsWhereTheRulesSay) {
  LoopbackServer server({}, redirector);
  HttpClient http(noEnv);
  EXPECT_EQ(failure(http.Get(server.Url("/nolocation/302"), testCap, IpFamily::V4)),
            "redirect without Location");
  const auto kept = http.Get(server.Url("/nolocation/307"), testCap, IpFamily::V4);
  ASSERT_FALSE(kept.Err) << kept.Err.Message();
  EXPECT_EQ(kept.Value, "moved body");  // a 307 without Location is the final answer
  EXPECT_EQ(http.Get(server.Url("/emptylocation/307"), testCap, IpFamily::V4).Value,
            "moved body");  // names none
  EXPECT_EQ(failure(http.Get(server.Url("/emptylocation/302"), testCap, IpFamily::V4)),
            "redirect without Location");
  EXPECT_EQ(failure(http.Get(server.Url("/ftp"), testCap, IpFamily::V4)), "unsupported scheme ftp");

  const size_t before = server.Requests().size();
  EXPECT_EQ(failure(http.Get(server.Url("/loop"), testCap, IpFamily::V4)), "too many redirects");
  EXPECT_EQ(server.Requests().size() - before, 10u);  // ten requests, then it gives up
}

TEST(HttpRedirect, RefusesToLeaveHttpsForPlainHttp) {
  TempDir dir;
  TestCa ca;
  const std::string caFile = ca.WriteCertFile(dir.path);
  LoopbackServer plain({}, [](const Request& req) { return text(req.Method + " " + req.Body); });
  LoopbackServer secure({.Tls = true, .Ca = &ca}, [&plain](const Request& req) {
    Response r;
    r.Status = std::atoi(req.Target.c_str() + 1);
    r.Headers = {{"Location", plain.Url("/final")}};
    return r;
  });
  ASSERT_FALSE(secure.StartError()) << secure.StartError().Message();
  HttpClient http(EnvironmentOf({{"SSL_CERT_FILE", caFile}}));
  Form form;
  form.Set("login_token", "1,s3cr3t");
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    std::string path = "/";  // appended: see setTyped in dnspod_test.cpp
    path += std::to_string(status);
    const std::string url = secure.Url(path);
    EXPECT_EQ(http.Get(url, testCap, IpFamily::V4).Err.Message(),
              "redirect from https to http refused");
    EXPECT_EQ(http.PostFormRequest(url, form, testCap).Err.Message(),
              "redirect from https to http refused");
  }
  EXPECT_TRUE(plain.Requests().empty());  // the token never went out in clear text
  // Plain http to plain http stays allowed, as does http to https.
  EXPECT_EQ(http.Get(plain.Url("/x"), testCap, IpFamily::V4).Value, "GET ");
}

TEST(HttpOption, ARefusedOptionFailsWithItsName) {
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  const Error err = SetCurlOption(curl, CURLOPT_SSLVERSION, 999L);
  curl_easy_cleanup(curl);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("CURLOPT_SSLVERSION"), std::string::npos) << err.Message();
}

TEST(HttpAnswer, ReturnsBodiesOfEveryStatusDecoded) {
  LoopbackServer server({}, [](const Request& req) {
    if (req.Target == "/404") return text("<html>not here</html>", 404);
    if (req.Target == "/500") return text("{\"status\":{\"code\":\"-1\"}}", 500);
    Response r = text(std::string(5000, 'z'));
    r.Gzip = true;
    return r;
  });
  HttpClient http(noEnv);
  EXPECT_EQ(http.Get(server.Url("/404"), testCap, IpFamily::V4).Value, "<html>not here</html>");
  EXPECT_EQ(http.PostFormRequest(server.Url("/500"), Form(), testCap).Value,
            "{\"status\":{\"code\":\"-1\"}}");
  const auto gz = http.Get(server.Url("/gzip"), testCap, IpFamily::V4);
  ASSERT_FALSE(gz.Err) << gz.Err.Message();
  EXPECT_EQ(gz.Value, std::string(5000, 'z'));
  const Request last = server.Requests().back();
  EXPECT_NE(last.Header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_TRUE(last.Header("User-Agent").starts_with("tolva/"));
}

TEST(HttpAnswer, CapsTheDecodedBody) {
  LoopbackServer server({}, [](const Request& req) {
    if (req.Target == "/exact") return text(std::string(testCap, 'a'));
    if (req.Target == "/plain") return text(std::string(testCap + 1, 'a'));
    if (req.Target == "/cut") {
      Response r = text("198.51.100.200");
      r.TruncateGzip = true;
      return r;
    }
    Response r = text(std::string(8 * 1024 * 1024, '0'));  // about 8 KiB on the wire
    r.Gzip = true;
    return r;
  });
  HttpClient http(noEnv);
  EXPECT_FALSE(http.Get(server.Url("/exact"), testCap, IpFamily::V4).Err);
  EXPECT_EQ(failure(http.Get(server.Url("/plain"), testCap, IpFamily::V4)),
            "answer body larger than 65536 bytes");
  EXPECT_EQ(failure(http.Get(server.Url("/bomb"), testCap, IpFamily::V4)),
            "answer body larger than 65536 bytes");
  // A cut gzip stream is no shorter body.
  EXPECT_EQ(failure(http.Get(server.Url("/cut"), testCap, IpFamily::V4)),
            "compressed answer ends early");
  EXPECT_FALSE(http.Get(server.Url("/bomb"), 16 * 1024 * 1024, IpFamily::V4).Err);
}

TEST(HttpTls, VerifiesTheChainAndTheHostName) {
  TempDir dir;
  TestCa ca, stranger;
  const std::string caFile = ca.WriteCertFile(dir.path);
  LoopbackServer good({.Tls = true, .Ca = &ca}, [](const Request&) { return text("ok"); });
  LoopbackServer untrusted({.Tls = true, .Ca = &stranger},
                           [](const Request&) { return text("ok"); });
  LoopbackServer otherName({.Tls = true, .Ca = &ca, .Names = {"other.test"}},
                           [](const Request&) { return text("ok"); });
  ASSERT_FALSE(good.StartError()) << good.StartError().Message();
  HttpClient http(EnvironmentOf({{"SSL_CERT_FILE", caFile}}));
  const auto ok = http.Get(good.Url(), testCap, IpFamily::V4);
  ASSERT_FALSE(ok.Err) << ok.Err.Message();
  EXPECT_EQ(ok.Value, "ok");
  EXPECT_THAT(failure(http.Get(untrusted.Url(), testCap, IpFamily::V4)), HasSubstr("certificate"));
  // The certificate names other.test; ask for it by the name localhost.
  EXPECT_THAT(failure(http.Get("https://localhost:" + std::to_string(otherName.Port()) + "/",
                               testCap, IpFamily::V4)),
              HasSubstr("localhost"));
  // Without SSL_CERT_FILE the system's roots do not know the test CA.
  HttpClient system(noEnv);
  EXPECT_THAT(failure(system.Get(good.Url(), testCap, IpFamily::V4)), HasSubstr("certificate"));

  TempDir hashed;
  ASSERT_FALSE(ca.WriteHashedCertFile(hashed.path).empty());
  HttpClient byDir(EnvironmentOf({{"SSL_CERT_DIR", hashed.path}}));
  EXPECT_FALSE(byDir.Get(good.Url(), testCap, IpFamily::V4).Err);

  // Roots that cannot be read fail every TLS exchange, each time anew.
  HttpClient unreadable(EnvironmentOf({{"SSL_CERT_FILE", dir.path + "/none.pem"}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(unreadable.Get(good.Url(), testCap, IpFamily::V4).Err.Message(),
              "cannot read the trusted roots from " + dir.path + "/none.pem");
  }
  EXPECT_EQ(unreadable.TrustStoreLoads(), 0);
}

// A proxy spoken to over TLS is verified against the same roots as servers.
TEST(HttpTls, VerifiesAnHttpsProxyAgainstTheSameRoots) {
  TempDir dir;
  TestCa ca, stranger;
  const std::string caFile = ca.WriteCertFile(dir.path);
  const auto refuse = [](const Request&) {
    Response r = text("", 403);
    r.Close = true;
    return r;
  };
  LoopbackServer trusted({.Tls = true, .Ca = &ca, .Names = {"127.0.0.1"}}, refuse);
  LoopbackServer untrusted({.Tls = true, .Ca = &stranger, .Names = {"127.0.0.1"}}, refuse);
  ASSERT_FALSE(trusted.StartError()) << trusted.StartError().Message();
  for (LoopbackServer* proxy : {&trusted, &untrusted}) {
    HttpClient http(
        EnvironmentOf({{"SSL_CERT_FILE", caFile},
                       {"HTTPS_PROXY", "https://127.0.0.1:" + std::to_string(proxy->Port())}}));
    EXPECT_TRUE(
        http.Get("https://api.test/", testCap, IpFamily::V4).Err);  // the proxy refuses the tunnel
  }
  ASSERT_EQ(trusted.Requests().size(), 1u);
  EXPECT_EQ(trusted.Requests()[0].Method, "CONNECT");
  EXPECT_TRUE(untrusted.Requests().empty());  // nothing went to a proxy the roots do not vouch for
}

TEST(HttpPool, SequentialExchangesReuseOneConnection) {
  TempDir dir;
  TestCa ca;
  LoopbackServer server({.Tls = true, .Ca = &ca}, [](const Request&) { return text("1.2.3.4"); });
  HttpClient http(EnvironmentOf({{"SSL_CERT_FILE", ca.WriteCertFile(dir.path)}}));
  for (int i = 0; i < 5; ++i) {
    const auto r = i % 2 ? http.Get(server.Url(), testCap, IpFamily::V4)
                         : http.PostFormRequest(server.Url(), Form(), testCap);
    ASSERT_FALSE(r.Err) << r.Err.Message();
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.TlsHandshakes(), 1);
  EXPECT_EQ(http.HandlesMade(), 1);
}

// Bytes that come on a kept-alive connection while it waits in the pool answer
// no request of ours: an unasked answer, or a 408 before the server closes.
// The next exchange must not take them for its answer, but go on a fresh
// connection.
TEST(HttpPool, NeverReusesAConnectionThatSpokeWhileIdle) {
  TempDir dir;
  TestCa ca;
  const std::string caFile = ca.WriteCertFile(dir.path);
  const std::string strayAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n192.0.2.66";
  const std::string timedOut =
      "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    bool tls;
    const std::string& unasked;
    bool closes;
  };
  const Case cases[] = {{false, strayAnswer, false},
                        {false, timedOut, true},
                        {true, strayAnswer, false},
                        {true, timedOut, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "https, " : "http, ") + (c.closes ? "408" : "unasked 200"));
    std::mutex mutex;
    std::condition_variable changed;
    bool letGo = false;
    std::atomic<int> answered{0};
    LoopbackServer server({.Tls = c.tls, .Ca = &ca}, [&](const Request&) {
      Response r = text("answer " + std::to_string(++answered));
      if (answered == 1) {
        r.Unasked = [&] {
          std::unique_lock lock(mutex);
          changed.wait_for(lock, 5s, [&] { return letGo; });
          return c.unasked;
        };
        r.CloseAfterUnasked = c.closes;
      }
      return r;
    });
    ASSERT_FALSE(server.StartError()) << server.StartError().Message();
    HttpClient http(EnvironmentOf({{"SSL_CERT_FILE", caFile}}));
    const auto first = http.Get(server.Url(), testCap, IpFamily::V4);
    ASSERT_FALSE(first.Err) << first.Err.Message();
    EXPECT_EQ(first.Value, "answer 1");
    {
      std::lock_guard lock(mutex);
      letGo = true;
    }
    changed.notify_all();
    ASSERT_TRUE(server.WaitForUnasked(1, 5s));
    const auto second = http.PostFormRequest(server.Url(), Form(), testCap);
    ASSERT_FALSE(second.Err) << second.Err.Message();
    EXPECT_EQ(second.Value, "answer 2");
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Connections(), 2);
    // The new connection is kept like any other.
    EXPECT_EQ(http.Get(server.Url(), testCap, IpFamily::V4).Value, "answer 3");
    EXPECT_EQ(server.Connections(), 2);
  }
}

// Three exchanges at once need three handles. They read the roots once between
// them, and once the burst is over the pool shrinks back to the handle that
// sequential exchanges use, closing the others' connections.
TEST(HttpPoolConcurrent, ABurstSharesTheRootsAndShrinksBackWhenIdle) {
  TempDir dir;
  TestCa ca;
  std::mutex mutex;
  std::condition_variable arrivedMore;
  int arrived = 0;
  LoopbackServer server({.Tls = true, .Ca = &ca}, [&](const Request&) {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    arrivedMore.notify_all();
    arrivedMore.wait_for(lock, 5s, [&] { return arrived >= 3; });
    return text("ok");
  });
  using Clock = HttpSettings::Clock;
  std::atomic<Clock::rep> elapsed{0};
  HttpSettings settings;
  settings.Now = [&elapsed] { return Clock::time_point(Clock::duration(elapsed.load())); };
  const auto advance = [&elapsed](Clock::duration d) { elapsed += d.count(); };
  HttpClient http(EnvironmentOf({{"SSL_CERT_FILE", ca.WriteCertFile(dir.path)}}), settings);

  std::vector<std::thread> burst;
  std::atomic<int> good{0};
  for (int i = 0; i < 3; ++i) {
    burst.emplace_back([&] { good += !http.Get(server.Url(), testCap, IpFamily::V4).Err; });
  }
  for (std::thread& t : burst) t.join();
  ASSERT_EQ(good.load(), 3);
  EXPECT_EQ(http.HandlesMade(), 3);
  EXPECT_EQ(http.IdleHandles(), 3);
  EXPECT_EQ(http.TrustStoreLoads(), 1);
  const std::set<std::string> fdsAfterBurst = testsupport::Descriptors();

  advance(30s);  // within the idle limit: every handle stays
  ASSERT_FALSE(http.Get(server.Url(), testCap, IpFamily::V4).Err);
  EXPECT_EQ(http.IdleHandles(), 3);
  advance(31s);  // the two unused ones have waited past it; the one just used has not
  ASSERT_FALSE(http.Get(server.Url(), testCap, IpFamily::V4).Err);
  EXPECT_EQ(http.IdleHandles(), 1);
  // Their connections closed (the server's ends, too, once it sees that).
  EXPECT_GE(testsupport::DescriptorsClosedSince(fdsAfterBurst), 2);
  advance(10min);  // the last one stays however long it waited, and keeps its connection
  ASSERT_FALSE(http.Get(server.Url(), testCap, IpFamily::V4).Err);
  EXPECT_EQ(http.IdleHandles(), 1);
  EXPECT_EQ(http.HandlesMade(), 3);
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(http.TrustStoreLoads(), 1);
}

// IPv6 alone means a direct connection over IPv6 or none: never the IPv4
// connection that an earlier exchange with the same host left open. The choice
// is made per exchange, on a handle that the pool hands from one to the next,
// and a proxy is reached as usual.
TEST(HttpFamily, V6GoesOverIpv6AloneAndNeverReusesAnIpv4Connection) {
  LoopbackServer v6({.Ipv6 = true}, [](const Request&) { return text("over IPv6"); });
  if (v6.StartError()) GTEST_SKIP() << "needs ::1: " << v6.StartError().Message();
  LoopbackServer v4({}, [](const Request&) { return text("over IPv4"); });
  HttpClient http(noEnv);
  const std::string v4Url = v4.Url();  // http://127.0.0.1:PORT/
  EXPECT_EQ(http.Get(v4Url, testCap, IpFamily::V4).Value, "over IPv4");
  EXPECT_TRUE(http.Get(v4Url, testCap, IpFamily::V6).Err);
  EXPECT_EQ(v4.Requests().size(), 1u);
  EXPECT_EQ(http.Get(v6.Url(), testCap, IpFamily::V6).Value, "over IPv6");
  EXPECT_EQ(http.Get(v4Url, testCap, IpFamily::V4).Value, "over IPv4");
  EXPECT_EQ(http.Get(v6.Url(), testCap, IpFamily::V4).Value, "over IPv6");
  EXPECT_EQ(http.HandlesMade(), 1);

  HttpClient proxied(EnvironmentOf({{"HTTP_PROXY", v4.Url("")}}));
  EXPECT_EQ(proxied.Get("http://echo.test/ip", testCap, IpFamily::V6).Value, "over IPv4");
}

// The limit is a setting, 10 s unless told otherwise; a short one here keeps
// the test quick and catches the same faults. Both exchanges run at once, on
// one client: each keeps a limit of its own.
TEST(HttpLimitConcurrent, EndsASlowHeadAndADrippingBodyAtTheLimit) {
  EXPECT_EQ(HttpSettings{}.Limit, 10s);
  constexpr std::chrono::milliseconds limit = 1s;
  LoopbackServer server({}, [](const Request& req) {
    Response r = text(std::string(100, 'x'));
    if (req.Target == "/slowhead") r.HeadDelay = 30s;
    if (req.Target == "/drip") r.DripEvery = 200ms;
    return r;
  });
  HttpClient http(noEnv, {.Limit = limit, .UserAgent = ""});
  struct Exchange {
    const char* path;
    Result<std::string> answer = {};
    std::chrono::steady_clock::duration took = {};
  };
  Exchange exchanges[] = {{"/slowhead"}, {"/drip"}};
  const auto run = [&](Exchange& e) {
    const auto start = std::chrono::steady_clock::now();
    e.answer = http.Get(server.Url(e.path), testCap, IpFamily::V4);
    e.took = std::chrono::steady_clock::now() - start;
  };
  std::thread other([&] { run(exchanges[1]); });
  run(exchanges[0]);
  other.join();
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(e.path);
    EXPECT_THAT(failure(e.answer), HasSubstr("Timeout was reached"));
    EXPECT_GE(e.took, limit - limit / 20);
    // The head would come after 30 s and the body's last byte after 20 s; a
    // limit that started again (per phase, per read) takes at least twice.
    EXPECT_LT(e.took, 2 * limit);
  }
}

TEST(HttpProxy, SendsPlainHttpInAbsoluteFormWithNoHeadersOfItsOwn) {
  LoopbackServer proxy({}, [](const Request&) { return text("192.0.2.8"); });
  HttpClient http(EnvironmentOf({{"HTTP_PROXY", proxy.Url("")}}));
  const auto r = http.Get("http://echo.test/ip", testCap, IpFamily::V4);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Value, "192.0.2.8");
  const Request seen = proxy.Requests().at(0);
  EXPECT_EQ(seen.Target, "http://echo.test/ip");
  EXPECT_EQ(seen.Header("Host"), "echo.test");
  EXPECT_TRUE(seen.Header("Proxy-Connection").empty());
  EXPECT_TRUE(seen.Header("Accept").empty());
}

// Routes are kept per address: alternating between a proxied and a direct
// address, each exchange still goes where its own address says.
TEST(HttpProxy, EachAddressKeepsItsOwnRoute) {
  LoopbackServer proxy({}, [](const Request&) { return text("via proxy"); });
  LoopbackServer direct({}, [](const Request&) { return text("direct"); });
  HttpClient http(EnvironmentOf({{"HTTP_PROXY", proxy.Url("")}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(http.Get("http://echo.test/ip", testCap, IpFamily::V4).Value, "via proxy");
    EXPECT_EQ(http.Get(direct.Url("/ip"), testCap, IpFamily::V4).Value,
              "direct");  // loopback: never proxied
    EXPECT_EQ(http.Get("http://echo.test:8080/ip", testCap, IpFamily::V4).Value, "via proxy");
  }
  EXPECT_EQ(proxy.Requests().size(), 4u);
  EXPECT_EQ(direct.Requests().size(), 2u);
}

TEST(HttpProxy, RefusesUnderRequestMethodAndFailsOnBadAddresses) {
  HttpClient http(EnvironmentOf({{"HTTP_PROXY", "http://127.0.0.1:9"}, {"REQUEST_METHOD", "GET"}}));
  const auto r = http.Get("http://echo.test/", testCap, IpFamily::V4);
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.Message().find("REQUEST_METHOD"), std::string::npos);
  HttpClient plain(noEnv);
  EXPECT_EQ(failure(plain.Get("ftp://127.0.0.1/", testCap, IpFamily::V4)),
            "unsupported scheme ftp");
  EXPECT_EQ(failure(plain.Get("not an address", testCap, IpFamily::V4)), "malformed address");
  EXPECT_THAT(failure(plain.Get("http://127.0.0.1:1/", testCap, IpFamily::V4)),
              HasSubstr("Couldn't connect to server"));
}

// A loopback port that nothing listens on just now.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
    port = ntohs(at.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

bool writeFile(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

// Whether a mount namespace made here can keep its bind mounts to itself. It
// starts with copies of this one's mounts, and a bind mount under a shared
// mount would show up outside too: the mount that holds /etc must be made
// private first, which takes a mount point. Usually "/" is one. In a plain
// chroot it is not, and the child binds /etc onto itself to make one; that
// bind is itself made under the mount that holds the chroot, which must then
// share nothing. Only /proc/1/mountinfo shows that mount, when process 1 is in
// this mount namespace with its root outside the chroot (as under tools/fresh).
// Empty when it can, else why not.
std::string whyNoPrivateEtc(bool& rootIsMountPoint) {
  struct statx root {};
  if (statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &root) != 0) return "statx(\"/\") failed";
  rootIsMountPoint = (root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (root.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (rootIsMountPoint || geteuid() != 0) return "";  // a user namespace shares no mount out
  if ((root.stx_mask & STATX_MNT_ID) == 0) return "the kernel does not tell mount IDs";
  char own[64] = {}, first[64] = {};
  if (readlink("/proc/self/ns/mnt", own, sizeof own - 1) <= 0 ||
      readlink("/proc/1/ns/mnt", first, sizeof first - 1) <= 0 || std::strcmp(own, first) != 0) {
    return "\"/\" is no mount point (a chroot), and no process here shows the mount that holds it";
  }
  std::ifstream mounts("/proc/1/mountinfo");
  const std::string id = std::to_string(root.stx_mnt_id) + " ";
  for (std::string line; std::getline(mounts, line);) {
    if (!line.starts_with(id)) continue;
    // The optional fields, between the sixth field and " - ", name its peer group.
    const size_t optional = line.find(" - ");
    if (line.substr(0, optional).find(" shared:") != std::string::npos) {
      return "\"/\" is no mount point (a chroot), and the mount that holds it is shared with "
             "the machine's: a bind mount in it would show up outside";
    }
    return "";
  }
  return "\"/\" is no mount point (a chroot), and the mount that holds it is not listed";
}

// A child process that runs a program in a mount namespace of its own, where
// /etc/hosts and /etc/nsswitch.conf are files of the test's. So the child
// resolves names as the test says, whatever the machine's own files say (the
// Debian installer, say, maps the host name to 127.0.1.1). Root makes the
// namespace directly; anyone else through a user namespace, where the kernel
// allows those.
class PrivateHostsChild {
 public:
  // Starts `program` with `args` (argv[0] included). `hosts` is the text of
  // the child's /etc/hosts. Its output goes to /dev/null.
  PrivateHostsChild(const std::string& dir, std::string_view hosts, const std::string& program,
                    std::vector<std::string> args) {
    const std::string hostsFile = dir + "/hosts", nsswitchFile = dir + "/nsswitch.conf";
    if (!writeFile(hostsFile, hosts) || !writeFile(nsswitchFile, "hosts: files\n")) {
      failure = "cannot write the child's name files in " + dir;
      return;
    }
    const bool root = geteuid() == 0;
    bool rootIsMountPoint = true;
    failure = whyNoPrivateEtc(rootIsMountPoint);
    if (!failure.empty()) {
      refused = true;
      return;
    }
    const std::string uidMap = "0 " + std::to_string(geteuid()) + " 1\n";
    const std::string gidMap = "0 " + std::to_string(getegid()) + " 1\n";
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child reports the step that failed through this pipe; a successful
    // exec closes it unwritten.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
      failure = "pipe2 failed";
      return;
    }
    // After fork only async-signal-safe calls: every string is made above.
    pid = fork();
    if (pid == 0) {
      close(report[0]);
      auto fail = [&](const char* step) {
        const int code = errno;
        [[maybe_unused]] ssize_t n = write(report[1], &code, sizeof code);
        n = write(report[1], step, std::strlen(step));
        _exit(127);
      };
      auto put = [&](const char* path, const std::string& text) {
        const int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
          fail(path);
        close(fd);
      };
      if (root) {
        if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
      } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
        put("/proc/self/setgroups", "deny");
        put("/proc/self/uid_map", uidMap);
        put("/proc/self/gid_map", gidMap);
      }
      // The copies of the machine's mounts are made private first (see
      // whyNoPrivateEtc): all of them, or in a chroot a bind of /etc onto itself.
      if (!rootIsMountPoint && mount("/etc", "/etc", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        fail("binding /etc onto itself");
      }
      if (mount(nullptr, rootIsMountPoint ? "/" : "/etc", nullptr, MS_REC | MS_PRIVATE, nullptr) !=
          0) {
        fail(rootIsMountPoint ? "making \"/\" private" : "making /etc private");
      }
      if (mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        fail("binding /etc/hosts");
      }
      // Without the file, the C library asks DNS first; with it, only hosts.
      if (access("/etc/nsswitch.conf", F_OK) == 0 &&
          mount(nsswitchFile.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
        fail("binding /etc/nsswitch.conf");
      }
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
        fail("/dev/null");
      }
      execv(program.c_str(), argv.data());
      fail(program.c_str());
    }
    close(report[1]);
    if (pid < 0) {
      close(report[0]);
      failure = "fork failed";
      return;
    }
    int code = 0;
    char step[256] = {};
    ssize_t got;
    do {
      got = read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      const ssize_t len = read(report[0], step, sizeof step - 1);
      step[len > 0 ? len : 0] = '\0';
      waitpid(pid, nullptr, 0);
      pid = -1;
      // Without root, a kernel that refuses user namespaces leaves no way in.
      refused = !root && std::string_view(step).starts_with("unshare") &&
                (code == EPERM || code == ENOSPC || code == EINVAL);
      failure = std::string(step) + ": " + std::strerror(code);
    }
    close(report[0]);
  }
  ~PrivateHostsChild() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  PrivateHostsChild(const PrivateHostsChild&) = delete;
  PrivateHostsChild& operator=(const PrivateHostsChild&) = delete;

  const std::string& Failure() const { return failure; }  // empty: it runs
  // Whether it comes to accept connections on the loopback `port`; false once
  // it has ended (another program had the port), or after 20 s.
  bool Listens(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
      if (fd >= 0) close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // No private namespace can be had here: not root, and no user namespaces
  // (none in a chroot), or a chroot whose mounts are shared with the machine's.
  bool Refused() const { return refused; }

 private:
  pid_t pid = -1;
  std::string failure;
  bool refused = false;
};

// A name that is not "localhost" and no loopback address, so the exchange goes
// through the proxy; only the proxy's private hosts file knows it.
constexpr std::string_view tunnelHost = "tunnel.tolva.test";

TEST(HttpProxy, TunnelsHttpsThroughARealProxy) {
  if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/tinyproxy";
  TempDir dir;
  TestCa ca;
  LoopbackServer server({.Tls = true, .Ca = &ca, .Names = {std::string(tunnelHost), "127.0.0.1"}},
                        [](const Request&) { return text("through"); });
  ASSERT_FALSE(server.StartError()) << server.StartError().Message();

  // tinyproxy takes the port it is told: one that was free a moment ago.
  // Should another program take it first, tinyproxy ends at once, and the
  // next port is tried.
  const std::string conf = dir.path + "/tinyproxy.conf";
  const std::string hosts = "127.0.0.1 localhost\n127.0.0.1 " + std::string(tunnelHost) + "\n";
  std::unique_ptr<PrivateHostsChild> proxy;
  int proxyPort = 0;
  bool listening = false;
  for (int attempt = 0; attempt < 5 && !listening; ++attempt) {
    proxyPort = freeLoopbackPort();
    ASSERT_NE(proxyPort, 0);
    ASSERT_TRUE(writeFile(conf, "Port " + std::to_string(proxyPort) +
                                    "\nListen 127.0.0.1\nTimeout 20\nMaxClients 8\n"
                                    "Allow 127.0.0.1\n"));
    proxy = std::make_unique<PrivateHostsChild>(
        dir.path, hosts, "/usr/bin/tinyproxy",
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
    if (proxy->Refused()) {
      GTEST_SKIP() << "needs a private mount namespace for tinyproxy's own hosts file: "
                   << proxy->Failure();
    }
    ASSERT_EQ(proxy->Failure(), "");
    listening = proxy->Listens(proxyPort);
  }
  ASSERT_TRUE(listening) << "tinyproxy never listened";

  HttpClient http(EnvironmentOf({{"SSL_CERT_FILE", ca.WriteCertFile(dir.path)},
                                 {"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxyPort)}}));
  const std::string url =
      "https://" + std::string(tunnelHost) + ":" + std::to_string(server.Port()) + "/via";
  const Result<std::string> r = http.Get(url, testCap, IpFamily::V4);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Value, "through");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"),
            std::string(tunnelHost) + ":" + std::to_string(server.Port()));
}

TEST(HttpConcurrent, ManyThreadsShareThePool) {
  LoopbackServer server({}, [](const Request& req) { return text("echo " + req.Body); });
  HttpClient http(noEnv);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Form form;
        form.Set("n", std::to_string(t * 100 + i));
        const auto r = http.PostFormRequest(server.Url(), form, testCap);
        if (!r.Err && r.Value == "echo n=" + std::to_string(t * 100 + i)) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_LE(http.HandlesMade(), 8);
  EXPECT_LE(server.Connections(), 8);
}

}  // namespace
}  // namespace tolva
