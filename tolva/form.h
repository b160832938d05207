// tolva/form.h: the fields of a form to be posted, and their encoding as an
// application/x-www-form-urlencoded body.
// A Form belongs to the one caller that builds it; the encoding functions are
// pure and safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tolva {

// Unique keys, each with one value. The order in which keys are set plays no
// part: the body always lists them in ascending byte order.
class Form {
 public:
  // Sets `key` to `value`, replacing any earlier value; either may be empty.
  void Set(std::string key, std::string value);
  // Every field, keys in ascending order of their unsigned bytes.
  const std::map<std::string, std::string>& Fields() const;

 private:
  std::map<std::string, std::string> fields;
};

// `text` with A-Z, a-z, 0-9 and "-._~" unchanged, the space as "+", and every
// other byte as "%" and two upper-case hexadecimal digits.
std::string EscapeFormText(std::string_view text);

// "key=value" pairs joined by "&", keys in ascending byte order, keys and
// values escaped as EscapeFormText does. An empty form gives "".
std::string EncodeForm(const Form& form);

}  // namespace tolva
