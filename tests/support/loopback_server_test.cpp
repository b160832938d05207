// tests/support/loopback_server_test.cpp: the loopback server and test CA, seen
// from a plain socket client and an OpenSSL client that verifies the server.
#include "tests/support/loopback_server.h"

#define ZLIB_CONST
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "tests/support/test_ca.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// A blocking client connection whose every read and write times out.
class Client {
 public:
  explicit Client(int port, bool ipv6 = false, std::chrono::milliseconds timeout = 5s) {
    fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit = {static_cast<time_t>(timeout.count() / 1000),
                     static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in v4{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
    connected = ipv6 ? connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0
                     : connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
  }
  ~Client() {
    SSL_free(ssl);
    close(fd);
  }

  // Verifies the server's certificate for `host` (a name or an IP address).
  bool StartTls(SSL_CTX* ctx, const std::string& host) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set1_host(ssl, host.c_str());
    }
    static const unsigned char protocols[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl, protocols, sizeof protocols - 1);
    return SSL_connect(ssl) == 1;
  }
  std::string Alpn() const {
    const unsigned char* name = nullptr;
    unsigned int size = 0;
    SSL_get0_alpn_selected(ssl, &name, &size);
    return std::string(reinterpret_cast<const char*>(name), size);
  }

  bool Send(std::string_view data) {
    if (ssl != nullptr) return SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0;
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // More bytes into `pending`; false at the end, with `error` the errno (0 for
  // an orderly end).
  bool Receive() {
    char chunk[4096];
    ssize_t n =
        ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : recv(fd, chunk, sizeof chunk, 0);
    error = n < 0 ? errno : 0;
    if (n > 0) pending.append(chunk, static_cast<size_t>(n));
    return n > 0;
  }
  // One response's head (through the blank line); empty when none comes.
  std::string ReadHead() {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) return "";
    }
    std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    return head;
  }
  // The body that a head's Content-Length announces.
  std::string ReadBody(const std::string& head) {
    size_t at = head.find("Content-Length: ");
    size_t size = 0;
    if (at != std::string::npos)
      std::from_chars(head.data() + at + 16, head.data() + head.size(), size);
    while (pending.size() < size && Receive()) {
    }
    std::string body = pending.substr(0, size);
    pending.erase(0, body.size());
    return body;
  }
  std::string ReadToEnd() {
    while (Receive()) {
    }
    return std::exchange(pending, "");
  }

  bool connected = false;
  int error = 0;

 private:
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;
};

// A client TLS context that trusts `ca` alone.
std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> trusting(const TestCa& ca) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  std::string pem = ca.CertPem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), cert);
  X509_free(cert);
  BIO_free(bio);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Inflates a gzip stream: what it decodes to, and whether the stream ended.
std::pair<std::string, bool> gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<const Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool ended = inflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  inflateEnd(&z);
  return {out, ended};
}

Response echo(const Request& request) {
  Response response;
  response.Body = request.Method + " " + request.Target + " " + request.Body;
  return response;
}

TEST(LoopbackServer, KeepsConnectionsAliveAndRecordsRequests) {
  LoopbackServer server({}, echo);
  ASSERT_FALSE(server.StartError()) << server.StartError().Message();
  EXPECT_EQ(server.Url("a"), "http://127.0.0.1:" + std::to_string(server.Port()) + "/a");
  Client client(server.Port());
  ASSERT_TRUE(client.connected);
  // The first two go out pipelined in one write.
  ASSERT_TRUE(
      client.Send("GET /first HTTP/1.1\r\nHOST: here\r\n\r\n"
                  "POST /second HTTP/1.1\r\nHost: here\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(
      client.Send("POST /third HTTP/1.1\r\nHost: here\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n"));
  for (const char* want : {"GET /first ", "POST /second hello", "POST /third abcde"}) {
    std::string head = client.ReadHead();
    EXPECT_EQ(client.ReadBody(head), want) << head;
  }
  Client second(server.Port());
  ASSERT_TRUE(second.Send("DELETE /fourth HTTP/1.1\r\nHost: here\r\n\r\n"));
  EXPECT_EQ(second.ReadBody(second.ReadHead()), "DELETE /fourth ");

  EXPECT_EQ(server.Connections(), 2);
  std::vector<Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("host"), "here");
  EXPECT_EQ(requests[0].Version, "HTTP/1.1");
  EXPECT_EQ(requests[1].Method, "POST");
  EXPECT_EQ(requests[1].Target, "/second");
  EXPECT_EQ(requests[1].Body, "hello");
  EXPECT_EQ(requests[2].Body, "abcde");
  EXPECT_EQ(requests[2].Connection, 1);
  EXPECT_EQ(requests[3].Connection, 2);
}

TEST(LoopbackServer, ServesTlsThatVerifiesAgainstTheTestCa) {
  TestCa ca;
  LoopbackServer server({.Tls = true, .Ca = &ca, .Names = {"localhost", "127.0.0.1"}}, echo);
  ASSERT_FALSE(server.StartError()) << server.StartError().Message();
  EXPECT_EQ(server.Url("/x"), "https://localhost:" + std::to_string(server.Port()) + "/x");
  auto ctx = trusting(ca);
  {
    Client client(server.Port());
    ASSERT_TRUE(client.StartTls(ctx.get(), "localhost"));
    EXPECT_EQ(client.Alpn(), "http/1.1");  // though h2 was offered first
    for (const char* target : {"/one", "/two"}) {
      ASSERT_TRUE(client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: l\r\n\r\n"));
      EXPECT_EQ(client.ReadBody(client.ReadHead()), std::string("GET ") + target + " ");
    }
    EXPECT_EQ(server.TlsHandshakes(), 1);
  }
  Client byAddress(server.Port());
  ASSERT_TRUE(byAddress.StartTls(ctx.get(), "127.0.0.1"));  // the IP entry of the SAN
  // An answer shows that the server, too, has finished its handshake.
  ASSERT_TRUE(byAddress.Send("GET /three HTTP/1.1\r\nHost: l\r\n\r\n"));
  EXPECT_EQ(byAddress.ReadBody(byAddress.ReadHead()), "GET /three ");
  Client wrongName(server.Port());
  EXPECT_FALSE(wrongName.StartTls(ctx.get(), "example.org"));
  TestCa other;
  auto otherCtx = trusting(other);
  Client untrusted(server.Port());
  EXPECT_FALSE(untrusted.StartTls(otherCtx.get(), "localhost"));
  EXPECT_EQ(server.TlsHandshakes(), 2);
  EXPECT_EQ(server.Connections(), 4);
}

TEST(LoopbackServer, ShapesResponsesOnTheWire) {
  struct Case {
    const char* name;
    Response response;
    std::string want;
  };
  const std::string end = "Connection: close\r\n\r\n";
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server({}, [&](const Request&) { return c.response; });
    Client client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(client.ReadToEnd(), c.want);
    EXPECT_EQ(client.error, 0);  // an orderly end
  }
}

TEST(LoopbackServer, GzipsBodiesWholeOrCut) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += std::to_string(i * 7919) + " ";
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "truncated" : "whole");
    LoopbackServer server({}, [&](const Request&) {
      return Response{.Body = text, .Gzip = !truncate, .TruncateGzip = truncate};
    });
    Client client(server.Port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string head = client.ReadHead();
    EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
    auto [decoded, ended] = gunzip(client.ReadBody(head));
    EXPECT_EQ(ended, !truncate);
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
    return Response{.Body = std::string(100, 'x'), .ResetAfterBodyBytes = 10};
  });
  Client client(server.Port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_NE(client.ReadHead().find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(client.ReadToEnd(), std::string(10, 'x'));
  EXPECT_EQ(client.error, ECONNRESET);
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
  TestCa ca;
  auto ctx = trusting(ca);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> called;
    auto server = std::make_unique<LoopbackServer>(
        LoopbackServer::Options{
            .Tls = c.stallHandshake, .Ca = &ca, .StallHandshake = c.stallHandshake},
        [&](const Request&) {
          called.set_value();
          return c.response;
        });
    Client client(server->Port(), false, c.stallHandshake ? 300ms : 5s);
    if (c.stallHandshake) {
      EXPECT_FALSE(client.StartTls(ctx.get(), "localhost"));  // gives up after its 300 ms
    } else {
      ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_EQ(called.get_future().wait_for(5s), std::future_status::ready);
    }
    if (c.response.DripEvery.count() > 0) {
      EXPECT_NE(client.ReadHead(), "");  // the body is on its way
    }
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(client.ReadToEnd(), "");
  }
}

TEST(LoopbackServer, ServesTheIpv6Loopback) {
  LoopbackServer server({.Ipv6 = true}, echo);
  if (server.StartError()) {
    GTEST_SKIP() << server.StartError().Message();
  }
  EXPECT_EQ(server.Url("/v6"), "http://[::1]:" + std::to_string(server.Port()) + "/v6");
  Client client(server.Port(), true);
  ASSERT_TRUE(client.Send("GET /v6 HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(client.ReadBody(client.ReadHead()), "GET /v6 ");
}

}  // namespace
}  // namespace testsupport
