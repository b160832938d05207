// tests/support/loopback_server_test.cpp: the loopback server's HTTP side, its
// faults and its shutdown, seen from a client that speaks HTTP by hand.
#include "tests/support/loopback_server.h"

#define ZLIB_CONST
#include <errno.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <memory>

#include "tests/support/raw_client.h"
#include "tests/support/test_ca.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Inflates a gzip stream: what it decodes to, and whether the stream ended.
std::pair<std::string, bool> gunzip(const std::string& data) {
  // The whole stream is inflated in one call with Z_FINISH into a fixed 1 MiB buffer, so a decoded
  // text longer than that would stop early and report no end; the texts here are far shorter.
  z_stream z{};
  // A window of 15 plus 16 makes zlib expect a gzip header and trailer rather than a zlib wrapper.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<const Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Only a stream that reaches its trailer returns Z_STREAM_END; a cut one returns another code,
  // yet total_out still counts what was decoded before the cut.
  const bool ended = inflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  inflateEnd(&z);
  return {out, ended};
}

// Method, target and body are joined with spaces, so a GET without a body is answered as "GET
// /first " with a trailing space, which the expectations spell out.
Response echo(const Request& request) {
  Response response;
  response.Body = request.Method + " " + request.Target + " " + request.Body;
  return response;
}

TEST(LoopbackServer, KeepsConnectionsAliveAndRecordsRequests) {
  LoopbackServer server({}, echo);
  ASSERT_FALSE(server.StartError()) << server.StartError().Message();
  // Url puts the missing leading "/" before "a".
  EXPECT_EQ(server.Url("a"), "http://127.0.0.1:" + std::to_string(server.Port()) + "/a");
  RawClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  // The first two go out pipelined in one write.
  ASSERT_TRUE(
      client.Send("GET /first HTTP/1.1\r\nHOST: here\r\n\r\n"
                  "POST /second HTTP/1.1\r\nHost: here\r\nContent-Length: 5\r\n\r\nhello"));
  // The third request carries a chunk extension ";x=y" and a trailer line, so the server must skip
  // both to record the body as "abcde".
  ASSERT_TRUE(
      client.Send("POST /third HTTP/1.1\r\nHost: here\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n"));
  // The three answers come back in request order on the one connection; each is read by its own
  // framing, so the next head starts where the previous body ended.
  for (const char* want : {"GET /first ", "POST /second hello", "POST /third abcde"}) {
    std::string head = client.ReadHead();
    EXPECT_EQ(client.ReadBody(head), want) << head;
  }
  // A second client opens a second TCP connection, whose ordinal 2 is checked below.
  RawClient second(server.Port());
  ASSERT_TRUE(second.Send("DELETE /fourth HTTP/1.1\r\nHost: here\r\n\r\n"));
  EXPECT_EQ(second.ReadBody(second.ReadHead()), "DELETE /fourth ");

  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.TlsHandshakes(), 0);
  std::vector<Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The request sent "HOST", and the lookup of "host" still finds it because names are compared
  // without letter case.
  EXPECT_EQ(requests[0].Header("host"), "here");
  EXPECT_EQ(requests[0].Version, "HTTP/1.1");
  EXPECT_EQ(requests[1].Method, "POST");
  EXPECT_EQ(requests[1].Target, "/second");
  EXPECT_EQ(requests[1].Body, "hello");
  EXPECT_EQ(requests[2].Body, "abcde");
  EXPECT_EQ(requests[2].Connection, 1);
  EXPECT_EQ(requests[3].Connection, 2);
}

TEST(LoopbackServer, ShapesResponsesOnTheWire) {
  struct Case {
    const char* name;
    Response response;
    std::string want;
  };
  // Every case but "stray" sets Close, so the header block ends with this line and the server
  // closes right after the body.
  const std::string end = "Connection: close\r\n\r\n";
  // In "own length" the given lowercase content-length stops the server adding its own, and in
  // "dripped chunks" each body byte goes out in a chunk of its own.
  const Case cases[] = {
      {"plain",
       {.Headers = {{"X-A", "1"}}, .Body = "hi", .Close = true},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n" + end + "hi"},
      {"chunked",
       {.Status = 404, .Reason = "Not Found", .Body = "hello", .Chunked = true, .Close = true},
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n" + end +
           "5\r\nhello\r\n0\r\n\r\n"},
      {"dripped chunks",
       {.Body = "abc", .Chunked = true, .Close = true, .DripEvery = 1ms},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + end +
           "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n"},
      {"own length",
       {.Headers = {{"content-length", "3"}}, .Body = "abc", .Close = true},
       "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n" + end + "abc"},
      {"raw", {.Close = true, .Raw = "HTTP/1.0 200 OK\r\n\r\nraw"}, "HTTP/1.0 200 OK\r\n\r\nraw"},
      // Kept alive, then the stray bytes, then the close.
      {"stray",
       {.Body = "hi", .Stray = "HTTP/1.1 408 Request Timeout\r\n\r\n", .StrayDelay = 5ms},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 408 Request Timeout\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, declared after `c` so that the handler never outlives what it
    // captures.
    LoopbackServer server({}, [&](const Request&) { return c.response; });
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // ReadToEnd reads until the server closes, so for "stray" it gathers the response, then the
    // 408 sent after StrayDelay, then stops at the close.
    EXPECT_EQ(client.ReadToEnd(), c.want);
    // An error of 0 marks an orderly close, unlike the ECONNRESET expected from a reset.
    EXPECT_EQ(client.Error(), 0);  // an orderly end
  }
}

TEST(LoopbackServer, GzipsBodiesWholeOrCut) {
  std::string text;
  // 500 numbers of the form i*7919 give a text of a few kilobytes, enough for half its compressed
  // form to decode to a proper prefix.
  for (int i = 0; i < 500; ++i) text += std::to_string(i * 7919) + " ";
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated" : "whole");
    LoopbackServer server({}, [&](const Request&) {
      return Response{.Body = text, .Gzip = !truncate, .Close = true, .TruncateGzip = truncate};
    });
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string head = client.ReadHead();
    std::string body = client.ReadToEnd();
    EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
    // The length announced is the length sent, also for a cut stream.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << head;
    auto [decoded, ended] = gunzip(body);
    EXPECT_EQ(ended, !truncate);
    // A cut stream must decode to less than the whole text, and what it does decode must match the
    // text's start byte for byte.
    if (truncate) {
      EXPECT_LT(decoded.size(), text.size());
      EXPECT_EQ(decoded, text.substr(0, decoded.size()));
    } else {
      EXPECT_EQ(decoded, text);
    }
  }
}

TEST(LoopbackServer, ResetsAfterTheGivenBodyBytes) {
  LoopbackServer server({}, [](const Request&) {
    // No Close is set, so the connection ends only by the reset after 10 body bytes.
    return Response{.Body = std::string(100, 'x'), .ResetAfterBodyBytes = 10};
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The head still announces all 100 bytes though only 10 will come.
  EXPECT_NE(client.ReadHead().find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(client.ReadToEnd(), std::string(10, 'x'));
  EXPECT_EQ(client.Error(), ECONNRESET);
}

TEST(LoopbackServer, StopsPromptlyWhileAFaultWaits) {
  struct Case {
    const char* name;
    Response response;
    bool stallHandshake;
  };
  const Case cases[] = {
      {"head delay", {.HeadDelay = 1h}, false},
      {"drip", {.Body = "abc", .DripEvery = 1h}, false},
      {"no response", {.NoResponse = true}, false},
      {"stalled handshake", {}, true},
  };
  // Each case waits an hour or for ever; only the last uses TLS, and stalls before the handshake.
  TestCa ca;
  auto ctx = TrustingContext(ca);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The promise tells the test that the handler has run, so the fault is really under way when
    // the server is destroyed.
    std::promise<void> called;
    auto server = std::make_unique<LoopbackServer>(
        LoopbackServer::Options{
            .Tls = c.stallHandshake, .Ca = &ca, .StallHandshake = c.stallHandshake},
        [&](const Request&) {
          called.set_value();
          return c.response;
        });
    // The stalled case gets a client wait of 300 ms so that StartTls gives up soon; the others
    // allow 5 s.
    RawClient client(server->Port(), false, c.stallHandshake ? 300ms : 5s);
    if (c.stallHandshake) {
      EXPECT_FALSE(client.StartTls(ctx.get(), "localhost"));  // gives up after its 300 ms
    } else {
      ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
    }
    // For the drip, reading the head first ensures the server is waiting between body bytes when
    // it is stopped.
    if (c.response.DripEvery.count() > 0) {
      EXPECT_NE(client.ReadHead(), "");  // the body is on its way
    }
    const auto start = std::chrono::steady_clock::now();
    // Destroying the server is what is timed: it must wake the waiting fault, close the connection
    // and join its thread.
    server.reset();
    // The faults wait an hour or for ever: a stop that waited for one would
    // take that long, one that wakes them takes a moment whatever the load.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // After the stop the client sees the connection closed with nothing more: no body byte of the
    // drip had its hour come.
    EXPECT_EQ(client.ReadToEnd(), "");
  }
}

TEST(LoopbackServer, ServesTheIpv6Loopback) {
  LoopbackServer server({.Ipv6 = true}, echo);
  // A host without an IPv6 loopback makes the server fail to start, and the test is then skipped
  // rather than failed.
  if (server.StartError()) {
    GTEST_SKIP() << server.StartError().Message();
  }
  EXPECT_EQ(server.Url("/v6"), "http://[::1]:" + std::to_string(server.Port()) + "/v6");
  RawClient client(server.Port(), true);
  ASSERT_TRUE(client.Send("GET /v6 HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(client.ReadBody(client.ReadHead()), "GET /v6 ");
}

}  // namespace
}  // namespace testsupport
