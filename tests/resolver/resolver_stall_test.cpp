// A name lookup that hangs must not hold an exchange past its time limit.
// This binary puts its own getaddrinfo in front of the C library's: names
// ending in ".stall.test" hang (to resolve to nothing) until the test lets
// them go, every other name goes to the real resolver. It is a binary of its
// own so that no other test runs with the stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "tests/support/environment.h"
#include "tests/support/process_counts.h"
#include "tolva/http.h"

namespace {

// The stalled lookups. Each hangs until `released`, or a minute at most.
std::mutex mutex;
std::condition_variable changed;
bool released = false;
int hanging = 0;

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (node != nullptr && std::string_view(node).ends_with(".stall.test")) {
    std::unique_lock<std::mutex> lock(mutex);
    ++hanging;
    changed.wait_for(lock, std::chrono::minutes(1), [] { return released; });
    --hanging;
    changed.notify_all();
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
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = false;  // a repeated run starts as the first did
  }
  const std::set<pid_t> threadsBefore = testsupport::ThreadIds();
  HttpClient http(testsupport::NoEnvironment(),
                  {.Limit = std::chrono::milliseconds(1500), .UserAgent = ""});
  const Result<std::string> r = http.Get("http://echo.stall.test/", 64 * 1024, IpFamily::V4);
  EXPECT_TRUE(r.Err);
  {
    // The exchange is over while its lookup still hangs: it did not wait for it.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_EQ(hanging, 1);
    released = true;
    changed.notify_all();
    // The resolver's thread ends by itself once its lookup returns.
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [] { return hanging == 0; }));
  }
  EXPECT_EQ(testsupport::ThreadsLeftSince(threadsBefore), 0);
}

}  // namespace
}  // namespace tolva
