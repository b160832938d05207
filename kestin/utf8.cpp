/*
 * Decodes one UTF-8 character strictly, either from the front of a view or ending at its back; the
 * backward decoder finds a lead byte within the last four bytes and hands it to the forward
 * decoder, so both reject the same sequences.
 */
#include "kestin/utf8.h"

#include <cstdint>

namespace kestin {
namespace {

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

size_t DecodeUtf8(std::string_view s, char32_t& out) {
  if (s.empty()) return 0;
  const uint8_t b0 = byteAt(s, 0);
  size_t n = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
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
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if (!isContinuation(byteAt(s, i))) return 0;
    c = (c << 6) | (byteAt(s, i) & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // The per-length minimum rejects overlong forms: C0 A0 builds 0x20, which is below minimum[2] =
  // 0x80, so the result is 0.
  if (c < minimum[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return n;
}

size_t DecodeLastUtf8(std::string_view s, char32_t& out) {
  // A character is at most four bytes: find its lead byte, then decode forwards
  // and accept it only when it spans exactly to the end.
  size_t start = s.size();
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    start = s.size() - back;
    if (!isContinuation(byteAt(s, start))) break;
  }
  // start still equal to size means the view was empty; a continuation byte at start means the
  // last bytes, up to four, are all continuations with no lead.
  if (start == s.size() || isContinuation(byteAt(s, start))) return 0;
  char32_t c = 0;
  const size_t n = DecodeUtf8(s.substr(start), c);
  if (n == 0 || start + n != s.size()) return 0;
  out = c;
  return n;
}

}  // namespace kestin
