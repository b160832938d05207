// tests/support/form_field.h: reading a form-encoded request body the way the
// fake services of the tests do.
#pragma once

#include <algorithm>
#include <charconv>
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

// The same value with its escapes undone: "+" is a space, "%XX" the byte XX.
inline std::string DecodedFormField(std::string_view body, std::string_view key,
                                    std::string_view missing = "?") {
  const std::string raw = FormField(body, key, missing);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned byte = 0;
    if (raw[i] == '%' && i + 2 < raw.size() &&
        std::from_chars(raw.data() + i + 1, raw.data() + i + 3, byte, 16).ptr ==
            raw.data() + i + 3) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return out;
}

}  // namespace testsupport
