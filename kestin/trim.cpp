#include "kestin/trim.h"

#include <cstddef>
#include <cstdint>

namespace kestin {
namespace {

constexpr char32_t invalid = 0xFFFFFFFF;

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the character that starts at `s[0]`; sets `length` to its size in
// bytes. Overlong forms, surrogates and values past U+10FFFF are invalid.
char32_t decodeFirst(std::string_view s, size_t& length) {
  const uint8_t b0 = byteAt(s, 0);
  size_t n = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    length = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    c = b0 & 0x07;
  } else {
    return invalid;
  }
  if (s.size() < n) return invalid;
  for (size_t i = 1; i < n; ++i) {
    if (!isContinuation(byteAt(s, i))) return invalid;
    c = (c << 6) | (byteAt(s, i) & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < minimum[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return invalid;
  length = n;
  return c;
}

// Decodes the character that ends at the end of `s`.
char32_t decodeLast(std::string_view s, size_t& length) {
  // A character is at most four bytes: find its lead byte, then decode forwards
  // and accept it only when it spans exactly to the end.
  size_t start = s.size();
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    start = s.size() - back;
    if (!isContinuation(byteAt(s, start))) break;
  }
  if (start == s.size() || isContinuation(byteAt(s, start))) return invalid;
  size_t n = 0;
  const char32_t c = decodeFirst(s.substr(start), n);
  if (c == invalid || start + n != s.size()) return invalid;
  length = n;
  return c;
}

}  // namespace

size_t DecodeUtf8(std::string_view text, char32_t& out) {
  if (text.empty()) return 0;
  size_t n = 0;
  const char32_t c = decodeFirst(text, n);
  if (c == invalid) return 0;
  out = c;
  return n;
}

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    size_t n = 0;
    const char32_t c = decodeFirst(text, n);
    if (c == invalid || !IsWhiteSpace(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t n = 0;
    const char32_t c = decodeLast(text, n);
    if (c == invalid || !IsWhiteSpace(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace kestin
