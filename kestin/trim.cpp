/*
 * Strips Unicode white space from both ends of a UTF-8 view, decoding characters from the front
 * and then from the back; the result is a view into text's own bytes.
 */
#include "kestin/trim.h"

#include "kestin/utf8.h"

namespace kestin {

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    const size_t n = DecodeUtf8(text, c);
    // n == 0 means no valid character starts here, such as a lone 0xA0 byte, and that stops the
    // trim on this side.
    if (n == 0 || !IsWhiteSpace(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    char32_t c = 0;
    const size_t n = DecodeLastUtf8(text, c);
    if (n == 0 || !IsWhiteSpace(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace kestin
