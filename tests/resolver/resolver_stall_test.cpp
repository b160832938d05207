// A name lookup that hangs must not hold an exchange past its time limit.
// This binary puts its own getaddrinfo in front of the C library's: names
// ending in ".stall.test" take 5 s to resolve (to nothing), every other name
// goes to the real resolver. It is a binary of its own so that no other test
// runs with the stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "tests/support/environment.h"
#include "tolva/http.h"

namespace {
constexpr auto stall = std::chrono::seconds(5);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node != nullptr && std::string_view(node).ends_with(".stall.test")) {
    std::this_thread::sleep_for(stall);
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real == nullptr ? EAI_FAIL : real(node, service, hints, res);
}

namespace tolva {
namespace {

TEST(ResolverStall, EndsTheExchangeAtItsTimeLimit) {
  ASSERT_FALSE(InitHttp());
  HttpClient http(testsupport::NoEnvironment(),
                  {.Limit = std::chrono::milliseconds(1500), .UserAgent = ""});
  const auto start = std::chrono::steady_clock::now();
  const Result<std::string> r = http.Get("http://echo.stall.test/", 64 * 1024);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.Err);
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // The resolver thread ends by itself once its lookup returns.
  std::this_thread::sleep_for(stall);
}

}  // namespace
}  // namespace tolva
