/*
 * Checks escaping and body encoding against fixed strings: one table of single texts through
 * EscapeFormText, one table of fields set in a given order through EncodeForm, and one full update
 * form of seven fields.
 */
#include "tolva/form.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tolva {
namespace {

TEST(FormEscape, EscapesAllButTheSafeSet) {
  struct Case {
    std::string_view in, want;
  };
  // Input given as a string_view with an explicit length, so the leading NUL byte stays part of
  // the text.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"my home", "my+home"},
      {"12,ab", "12%2Cab"},
      {"a+b&c=d/e~f*g(h)!i'j%k", "a%2Bb%26c%3Dd%2Fe~f%2Ag%28h%29%21i%27j%25k"},
      {":@?#[]", "%3A%40%3F%23%5B%5D"},
      {"\xC3\x84", "%C3%84"},                              // Ä, every byte of the character
      {"\xE9\xBB\x98\xE8\xAE\xA4", "%E9%BB%98%E8%AE%A4"},  // 默认
      {std::string_view("\x00\t\n\x7F\xFF", 5), "%00%09%0A%7F%FF"},
  };
  for (const Case& c : cases) {
    // The input is printed with its escapes, so a failing case shows which bytes it held.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(EscapeFormText(c.in), c.want);
  }
}

TEST(FormBody, EncodesFieldsSortedByUnsignedBytes) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Fields set;  // in the order of setting
    std::string_view want;
  };
  // In the "prefix sorts first" case, "a" sorts before "a_", which sorts before "ab", since '_' is
  // 0x5F and 'b' is 0x62. In the "above 0x7F" case, 0xC3 sorts after 'z' (0x7A) only when bytes
  // compare as unsigned.
  const Case cases[] = {
      {"empty form", {}, ""},
      {"empty value", {{"k", ""}}, "k="},
      {"empty key", {{"", "v"}, {"a", "b"}}, "=v&a=b"},
      {"set order plays no part",
       {{"value", "192.0.2.7"},
        {"sub_domain", "my home"},
        {"record_line", "\xE9\xBB\x98\xE8\xAE\xA4"}},
       "record_line=%E9%BB%98%E8%AE%A4&sub_domain=my+home&value=192.0.2.7"},
      {"setting again replaces", {{"k", "1"}, {"j", "x"}, {"k", "2"}}, "j=x&k=2"},
      {"prefix sorts first", {{"ab", "2"}, {"a", "1"}, {"a_", "3"}}, "a=1&a_=3&ab=2"},
      {"bytes above 0x7F sort after ASCII", {{"\xC3\x84", "1"}, {"z", "2"}}, "z=2&%C3%84=1"},
      {"keys are escaped too", {{"a b&", "c=d"}}, "a+b%26=c%3Dd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Form form;
    // Fields are set in table order, and duplicate keys are included, so the cases show that order
    // and repeats make no difference.
    for (const auto& [key, value] : c.set) form.Set(key, value);
    EXPECT_EQ(EncodeForm(form), c.want);
  }
}

TEST(FormBody, DnspodUpdateFormGoesOutInKeyOrder) {
  Form form;
  // The comma in the token is escaped as %2C, while every other value here is sent unchanged.
  form.Set("login_token", "12345,abcdef");
  form.Set("format", "json");
  form.Set("value", "192.0.2.7");
  form.Set("sub_domain", "www");
  form.Set("record_line", "\xE9\xBB\x98\xE8\xAE\xA4");
  form.Set("record_id", "42");
  form.Set("domain", "example.com");
  EXPECT_EQ(EncodeForm(form),
            "domain=example.com&format=json&login_token=12345%2Cabcdef&record_id=42&"
            "record_line=%E9%BB%98%E8%AE%A4&sub_domain=www&value=192.0.2.7");
}

}  // namespace
}  // namespace tolva
