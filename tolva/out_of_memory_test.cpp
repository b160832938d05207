/*
 * Tests OutOfMemoryAsError: bodies returning an Error or a Result pass through unchanged, a thrown
 * std::bad_alloc becomes the one "out of memory" failure without a second call, and other
 * exceptions propagate.
 */
#include "tolva/out_of_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolva {
namespace {

TEST(OutOfMemoryAsError, AnErrorBodyRunsOnceAndABadAllocBecomesAFailure) {
  int calls = 0;
  const Error fine = OutOfMemoryAsError([&] {
    ++calls;
    return Error();
  });
  EXPECT_FALSE(fine);
  EXPECT_EQ(calls, 1);

  const Error own = OutOfMemoryAsError([] { return Error::Fail("record not found"); });
  EXPECT_TRUE(own);
  EXPECT_EQ(own.Message(), "record not found");

  calls = 0;
  // The explicit "-> Error" is needed because a lambda that only throws deduces void, which the
  // wrapper's static_assert rejects.
  const Error starved = OutOfMemoryAsError([&]() -> Error {
    ++calls;
    throw std::bad_alloc();
  });
  EXPECT_TRUE(starved);
  EXPECT_EQ(starved.Message(), "out of memory");
  EXPECT_EQ(calls, 1);  // never tried again
}

TEST(OutOfMemoryAsError, AResultBodyKeepsItsValueOrGetsAnEmptyOne) {
  using Names = std::vector<std::string>;
  const Result<Names> fine = OutOfMemoryAsError([] { return Result<Names>{{"www", "nas"}, {}}; });
  EXPECT_FALSE(fine.Err);
  EXPECT_EQ(fine.Value, (Names{"www", "nas"}));

  const Result<std::string> own = OutOfMemoryAsError([] {
    return Result<std::string>{"partial", Error::Fail("connection reset")};
  });
  EXPECT_EQ(own.Err.Message(), "connection reset");
  EXPECT_EQ(own.Value, "partial");  // passed through as the body left it

  // The vector built before the throw is lost; the wrapper returns a default-constructed Names
  // beside the failure, so Value ends up empty rather than {"www", "nas"}.
  const Result<Names> starved = OutOfMemoryAsError([]() -> Result<Names> {
    Names grown = {"www"};
    grown.push_back("nas");
    throw std::bad_alloc();
  });
  EXPECT_TRUE(starved.Err);
  EXPECT_EQ(starved.Err.Message(), "out of memory");
  EXPECT_TRUE(starved.Value.empty());
}

// Only std::bad_alloc is caught, so length_error escapes the wrapper unchanged.
TEST(OutOfMemoryAsError, OtherExceptionsPassThrough) {
  EXPECT_THROW(
      static_cast<void>(OutOfMemoryAsError([]() -> Error { throw std::length_error("too long"); })),
      std::length_error);
}

// An empty string's capacity is its inline buffer size: with libstdc++, 15, and the text's 13
// characters fit.
TEST(OutOfMemoryAsError, TheFailureTextNeedsNoAllocation) {
  // A string this short lives in the string itself, so building the failure
  // cannot throw again while memory is short.
  EXPECT_LE(std::strlen(OutOfMemoryText), std::string().capacity());
}

}  // namespace
}  // namespace tolva
