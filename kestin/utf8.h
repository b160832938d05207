// kestin/utf8.h: decoding single UTF-8 characters, strictly.
// Overlong forms, surrogates (U+D800..U+DFFF) and values past U+10FFFF are no
// characters, nor is a lead byte without its continuation bytes. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestin {

// Decodes the character at the start of `text` into `out`; returns its length
// in bytes, or 0 (and `out` untouched) when no character starts there.
size_t DecodeUtf8(std::string_view text, char32_t& out);

// Decodes the character that ends exactly at the end of `text` into `out`;
// returns its length in bytes, or 0 (and `out` untouched) when none does.
size_t DecodeLastUtf8(std::string_view text, char32_t& out);

}  // namespace kestin
