// tests/support/loopback_server_tls_test.cpp: the loopback server over TLS with
// a certificate from the test CA, alone and with many clients at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_ca.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

Response echo(const Request& request) {
  Response response;
  response.Body = request.Method + " " + request.Target + " " + request.Body;
  return response;
}

TEST(LoopbackServer, ServesTlsThatVerifiesAgainstTheTestCa) {
  TestCa ca;
  LoopbackServer server({.Tls = true, .Ca = &ca, .Names = {"localhost", "127.0.0.1"}}, echo);
  ASSERT_FALSE(server.StartError()) << server.StartError().Message();
  EXPECT_EQ(server.Url("/x"), "https://localhost:" + std::to_string(server.Port()) + "/x");
  auto ctx = TrustingContext(ca);
  {
    RawClient client(server.Port());
    ASSERT_TRUE(client.StartTls(ctx.get(), "localhost"));
    EXPECT_EQ(client.Alpn(), "http/1.1");  // though h2 was offered first
    for (const char* target : {"/one", "/two"}) {
      ASSERT_TRUE(client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: l\r\n\r\n"));
      EXPECT_EQ(client.ReadBody(client.ReadHead()), std::string("GET ") + target + " ");
    }
    EXPECT_EQ(server.TlsHandshakes(), 1);
  }
  RawClient byAddress(server.Port());
  ASSERT_TRUE(byAddress.StartTls(ctx.get(), "127.0.0.1"));  // the IP entry of the SAN
  // An answer shows that the server, too, has finished its handshake.
  ASSERT_TRUE(byAddress.Send("GET /three HTTP/1.1\r\nHost: l\r\n\r\n"));
  EXPECT_EQ(byAddress.ReadBody(byAddress.ReadHead()), "GET /three ");
  RawClient wrongName(server.Port());
  EXPECT_FALSE(wrongName.StartTls(ctx.get(), "example.org"));
  TestCa other;
  auto otherCtx = TrustingContext(other);
  RawClient untrusted(server.Port());
  EXPECT_FALSE(untrusted.StartTls(otherCtx.get(), "localhost"));
  EXPECT_EQ(server.TlsHandshakes(), 2);
  EXPECT_EQ(server.Connections(), 4);
}

// Every client's first request waits in the handler until all eight have
// arrived, which they can only do when connections are served side by side.
TEST(LoopbackServerConcurrent, ServesClientsSideBySide) {
  constexpr int clients = 8, perClient = 5;
  std::mutex mutex;  // guards `arrived`
  std::condition_variable allArrived;
  int arrived = 0;
  TestCa ca;
  LoopbackServer server({.Tls = true, .Ca = &ca}, [&](const Request& request) {
    if (request.Target == "/first") {
      std::unique_lock lock(mutex);
      ++arrived;
      allArrived.notify_all();
      if (!allArrived.wait_for(lock, 5s, [&] { return arrived == clients; })) {
        return Response{.Body = "alone"};
      }
    }
    return echo(request);
  });
  std::vector<std::string> failures[clients];
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // A context of its own: when threads verify against one shared CA
      // certificate, OpenSSL 3.0 fills in its cached fields in a way that the
      // thread sanitizer reports.
      auto ctx = TrustingContext(ca);
      RawClient client(server.Port());
      if (!client.StartTls(ctx.get(), "localhost")) return failures[i].push_back("handshake");
      for (int n = 0; n < perClient; ++n) {
        std::string target = "/";
        target += n == 0 ? "first" : std::to_string(i) + "-" + std::to_string(n);
        client.Send("GET " + target + " HTTP/1.1\r\nHost: l\r\n\r\n");
        std::string body = client.ReadBody(client.ReadHead());
        if (body != "GET " + target + " ") failures[i].push_back(target + ": " + body);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < clients; ++i) EXPECT_EQ(failures[i], std::vector<std::string>{}) << i;
  EXPECT_EQ(server.Connections(), clients);
  EXPECT_EQ(server.TlsHandshakes(), clients);
  EXPECT_EQ(server.Requests().size(), size_t{clients * perClient});
}

}  // namespace
}  // namespace testsupport
