// kestin/trim.h: white-space trimming over UTF-8 text.
// White space is the Unicode White_Space set: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. The
// byte-order mark U+FEFF is not white space. Text is decoded as UTF-8 from each
// end; a byte that is not part of a validly encoded character stops the trim on
// that side. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace kestin {

// True when `c` has the Unicode White_Space property.
bool IsWhiteSpace(char32_t c);

// `text` without the white space at its start and end; a view into `text`.
std::string_view TrimSpace(std::string_view text);

}  // namespace kestin
