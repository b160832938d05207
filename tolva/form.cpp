/*
 * Form holds unique keys in a std::map, so EncodeForm walks them in ascending unsigned-byte order,
 * and EncodeForm and EscapeFormText both pass every key and value through the same byte escaper.
 */
#include "tolva/form.h"

#include <utility>

#include "tolva/ascii.h"

namespace tolva {
namespace {

bool isUnreserved(char c) {
  return IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // The byte is taken as unsigned so that both nibbles fall in 0..15 even above 0x7F; 0xC3, for
    // instance, gives hex[12] and hex[3], "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(ch)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
}

}  // namespace

// std::map<std::string, ...> orders by char_traits<char>::compare, which
// compares as unsigned char, so keys with bytes >= 0x80 sort after ASCII ones.
void Form::Set(std::string key, std::string value) {
  // insert_or_assign keeps one entry per key, so a second Set of a key replaces its value.
  fields.insert_or_assign(std::move(key), std::move(value));
}

const std::map<std::string, std::string>& Form::Fields() const { return fields; }

std::string EscapeFormText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string body;
  for (const auto& [key, value] : form.Fields()) {
    // The ampersand goes only between pairs, so an empty form stays "".
    if (!body.empty()) body += '&';
    appendEscaped(body, key);
    body += '=';
    appendEscaped(body, value);
  }
  return body;
}

}  // namespace tolva
