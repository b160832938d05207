#include "tolva/interface_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tolva/interface_reader.h"

namespace tolva {
namespace {

// Everything written to `out` so far.
std::string contents(FILE* out) {
  std::string text;
  std::rewind(out);
  char chunk[512];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0) text.append(chunk, n);
  return text;
}

TEST(InterfaceSource, TellsTheReasonOnceForEachFamily) {
  // A name no interface has, unique to this run.
  const std::string missing = "tv-none-" + std::to_string(getpid() % 100000);
  const Result<InterfaceState> state = ReadInterface(missing, IpFamily::V4);
  if (state.Err)
    GTEST_SKIP() << "the kernel's interfaces cannot be read here: " << state.Err.Message();
  ASSERT_FALSE(state.Value.Found);

  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    Logger log(fileno(out), [] { return std::time_t{0}; });
    InterfaceSource v4(missing, IpFamily::V4, log), v6(missing, IpFamily::V6, log);
    for (int i = 0; i < 3; ++i) {
      const Result<std::string> got = v4.Lookup();
      EXPECT_TRUE(got.Err);
      EXPECT_EQ(got.Value, "");
    }
    EXPECT_TRUE(v6.Lookup().Err);  // each family tells its own
    EXPECT_TRUE(v4.Peek().Err);    // a look between cycles says nothing
    ASSERT_TRUE(log.Flush(std::chrono::seconds(5)));
  }
  const std::string text = contents(out);
  std::fclose(out);
  EXPECT_EQ(text, FormatLogLine(0, "IPv4网卡：" + missing + "，不存在") +
                      FormatLogLine(0, "IPv6网卡：" + missing + "，不存在"));
}

}  // namespace
}  // namespace tolva
