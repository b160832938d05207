// tolva/error.h: the outcome of every fallible operation of ours.
// An Error is either success or a failure that carries one message. Callers
// check it first and ignore any value beside it when it is set. Nothing is
// thrown across our own calls.
#pragma once

#include <string>
#include <utility>

namespace tolva {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  static Error Fail(std::string message) {
    Error e;
    e.failed = true;
    e.message = std::move(message);
    return e;
  }
  explicit operator bool() const { return failed; }  // true: it failed
  const std::string& Message() const { return message; }

 private:
  bool failed = false;
  std::string message;
};

template <typename T>
struct [[nodiscard]] Result {
  T Value{};
  Error Err;
};

}  // namespace tolva
