// tolva/out_of_memory.h: running out of memory as an ordinary error.
// Our operations report every failure as an Error and throw nothing across our
// own calls, but the standard library reports a failed allocation by throwing
// std::bad_alloc. A public operation that allocates runs its body through
// OutOfMemoryAsError, so that its caller gets "out of memory" like any other
// error. Safe from any thread as long as the body is.
#pragma once

#include <new>
#include <type_traits>

#include "tolva/error.h"

namespace tolva {

// The failure's text. It fits in a string's own small buffer (a test checks
// that), so reporting it allocates nothing while memory is short.
inline constexpr char OutOfMemoryText[] = "out of memory";

namespace outofmemory {
template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {
  // What stands beside the failure is made without a chance to throw.
  static_assert(std::is_nothrow_default_constructible_v<T>);
};
}  // namespace outofmemory

// Calls `body` once and returns what it returns, an Error or a Result<T>. When
// `body` throws std::bad_alloc, returns the failure OutOfMemoryText instead,
// beside an empty value for a Result. Anything else thrown passes through.
template <typename Body>
auto OutOfMemoryAsError(Body&& body) -> decltype(body()) {
  using R = decltype(body());
  static_assert(std::is_same_v<R, Error> || outofmemory::IsResult<R>::value,
                "the body returns an Error or a Result");
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if constexpr (std::is_same_v<R, Error>) {
      return Error::Fail(OutOfMemoryText);
    } else {
      return R{{}, Error::Fail(OutOfMemoryText)};
    }
  }
}

}  // namespace tolva
