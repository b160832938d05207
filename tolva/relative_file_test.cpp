/*
 * Checks that RelativeFileFor cleans the program's directory before joining the name, and that
 * RelativeFile gives an absolute path for this test binary.
 */
#include "tolva/relative_file.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(RelativeFileFor, JoinsTheCleanedProgramDirectory) {
  struct Case {
    std::string_view program, want;
  };
  const Case cases[] = {
      {"/usr/bin/tolva", "/usr/bin/tolva.ini"},
      {"/tolva", "/tolva.ini"},  // a program in the root gives one "/"
      {"//opt//x/./../tolva/bin/tolva", "/opt/tolva/bin/tolva.ini"},
      {"/../tolva", "/tolva.ini"},
      {"/a b/\"q\"/tolva", "/a b/\"q\"/tolva.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program));
    EXPECT_EQ(RelativeFileFor(c.program, "tolva.ini"), c.want);
  }
}

TEST(RelativeFile, IsAbsoluteForTheRunningProgram) {
  const std::string path = RelativeFile("tolva.ini");
  // The bare-name fallback would not start with "/", so this fails when /proc/self/exe cannot be
  // read.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_TRUE(path.ends_with("/tolva.ini"));
}

}  // namespace
}  // namespace tolva
