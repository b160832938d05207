#include "kestin/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace kestin {
namespace {

TEST(TrimSpace, TrimsUnicodeWhiteSpaceAndStopsAtInvalidBytes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" a b ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xC2\x85x\xE2\x80\xA8", "x"},      // next line, line separator
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // the byte-order mark stays
      {"\xA0x\xA0", "\xA0x\xA0"},          // a lone A0 is not valid UTF-8
      {" \xFF x", "\xFF x"},               // an invalid byte stops the trim
      {"x\xE3\x80", "x\xE3\x80"},          // truncated character at the end
      {"\xC0\xA0x", "\xC0\xA0x"},          // overlong form of a space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\x80 x \x80", "\x80 x \x80"},      // stray continuation bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace kestin
