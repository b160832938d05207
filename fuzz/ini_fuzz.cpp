// fuzz/ini_fuzz.cpp: the INI document, fed any bytes through SetData.
// Property: nothing crashes, and the document's String(), read again, holds
// the same sections, keys and values in the same order, wherever the
// rendering can spell the document at all. It cannot when (and only when):
// - a value the renderer leaves unquoted (neither end is tab, line feed, form
//   feed, carriage return or space) begins or ends with another White_Space
//   character, such as U+3000 or the vertical tab: reading trims it away;
// - a key begins with "[" and its rendered line ends with "]": "[a = b]" reads
//   back as a section header;
// - a key or a value holds a line feed: the renderer never splits a pair over
//   lines, so the pair would be cut in two (SetData itself splits at every line
//   feed, so a loaded document never has one; the guard keeps the property
//   sound).
// Along the way: no name or key is empty or has white space at an end, and a
// pattern taken from the input picks, in order, only names and keys the
// document lists.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestin/kestin.h"
#include "kestin/trim.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "ini_fuzz: %s\n", what);
  std::abort();
}

// The one UTF-8 character that is the whole of `s`, or nullopt.
std::optional<char32_t> wholeChar(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t n = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    n = 1, c = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() != n) return std::nullopt;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < minimum[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

// True when the first or the last character of `s` is White_Space; bytes that
// are no valid UTF-8 count as no white space, as trimming takes them.
bool whiteAtAnEnd(std::string_view s) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    if (const auto c = wholeChar(s.substr(0, n)); c && kestin::IsWhiteSpace(*c)) return true;
    if (const auto c = wholeChar(s.substr(s.size() - n)); c && kestin::IsWhiteSpace(*c))
      return true;
  }
  return false;
}

bool isRenderSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool renderedQuoted(std::string_view value) {
  if (value.empty()) return false;
  if (isRenderSpace(value.front()) || isRenderSpace(value.back())) return true;
  const char q = value.front();
  return value.size() >= 2 && (q == '"' || q == '\'' || q == '`') && value.back() == q;
}

// Whether the rendering of the pair reads back as that same pair.
bool representable(std::string_view key, std::string_view value) {
  if (key.find('\n') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    return false;
  }
  const bool quoted = renderedQuoted(value);
  if (!quoted && whiteAtAnEnd(value)) return false;
  // A quoted value's line ends in a quote; an empty value's in " = ".
  if (key.front() == '[' && !quoted && !value.empty() && value.back() == ']') return false;
  return true;
}

struct Section {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Pairs;
  bool operator==(const Section&) const = default;
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& pair : Pairs) keys.push_back(pair.first);
    return keys;
  }
};

std::vector<Section> snapshot(const kestin::Kestin& doc) {
  std::vector<Section> out;
  for (const std::string& name : doc.GetNames("")) {
    check(!name.empty() && !whiteAtAnEnd(name), "a section name is empty or untrimmed");
    Section section{name, {}};
    for (const std::string& key : doc.GetNameKeys(name, "")) {
      check(!key.empty() && !whiteAtAnEnd(key), "a key is empty or untrimmed");
      section.Pairs.emplace_back(key, doc.GetString(name, key));
    }
    out.push_back(std::move(section));
  }
  return out;
}

// True when `part` is `all` with some entries left out.
bool isSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& all) {
  size_t i = 0;
  for (const std::string& entry : all) {
    if (i < part.size() && part[i] == entry) ++i;
  }
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kestin::Kestin doc;
  // Inputs are far below the cap, and running out of memory is no finding.
  if (doc.SetData(input)) return 0;
  const std::vector<Section> before = snapshot(doc);
  check(!before.empty() && before.front().Name == "BuiltCommon", "implicit section not first");

  // The input's first line, cut short, doubles as a pattern. The empty
  // section name stands for the implicit section.
  const std::string_view pattern = input.substr(0, std::min<size_t>(input.find('\n'), 32));
  check(isSubsequence(doc.GetNames(pattern), doc.GetNames("")), "GetNames picked a stranger");
  check(isSubsequence(doc.GetNameKeys("", pattern), before.front().Keys()),
        "GetNameKeys picked a stranger");

  for (const Section& section : before) {
    for (const auto& [key, value] : section.Pairs) {
      if (!representable(key, value)) return 0;
    }
  }
  kestin::Kestin again;
  if (again.SetData(doc.String())) return 0;
  check(snapshot(again) == before, "String() does not read back to the same document");
  return 0;
}
