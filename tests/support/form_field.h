// tests/support/form_field.h: reading a form-encoded request body the way the
// fake services of the tests do.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace testsupport {

// The value of `key` in the form body `body`, still escaped as it was sent;
// `missing` when the body has no such key.
inline std::string FormField(std::string_view body, std::string_view key,
                             std::string_view missing = "?") {
  for (size_t at = 0; at <= body.size();) {
    const size_t end = std::min(body.find('&', at), body.size());
    const std::string_view pair = body.substr(at, end - at);
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    at = end + 1;
  }
  return std::string(missing);
}

}  // namespace testsupport
