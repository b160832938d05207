// fuzz/form_fuzz.cpp: the form encoding, fed a form framed in the input.
// Framing: the input splits at NUL bytes into key, value, key, value, ...; a
// key without a value gets the empty value, and a later key replaces an
// earlier equal one. Property: the encoded body holds only "&", "=", "+",
// "%XX" with upper-case hexadecimal digits and the unreserved characters, and
// percent-decoding it ("+" as space) gives back exactly the form's fields,
// keys in ascending order of their unsigned bytes, each with its last value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolva/form.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "form_fuzz: %s\n", what);
  std::abort();
}

int upperHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// `text` percent-decoded, or a failed check on any byte an encoder of ours
// must not send.
std::string decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      check(i + 2 < text.size() && upperHex(text[i + 1]) >= 0 && upperHex(text[i + 2]) >= 0,
            "a broken %XX escape");
      out += static_cast<char>(upperHex(text[i + 1]) * 16 + upperHex(text[i + 2]));
      // The unreserved bytes and the space have spellings of their own.
      check(!unreserved(out.back()) && out.back() != ' ', "an escape for a byte sent as itself");
      i += 2;
    } else {
      check(unreserved(c), "a byte that should have been escaped");
      out += c;
    }
  }
  return out;
}

// Unsigned byte order, spelled out rather than taken from std::string.
bool byteLess(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> items;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    items.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  tolva::Form form;
  std::map<std::string, std::string> last;  // each key once, with its last value
  for (size_t i = 0; i < items.size(); i += 2) {
    const std::string value = i + 1 < items.size() ? items[i + 1] : "";
    form.Set(items[i], value);
    last[items[i]] = value;
  }

  const std::string body = tolva::EncodeForm(form);
  std::vector<std::pair<std::string, std::string>> decoded;
  for (std::string_view pairs = body; !pairs.empty();) {
    const size_t amp = pairs.find('&');
    const std::string_view pair = pairs.substr(0, amp);
    const size_t eq = pair.find('=');
    check(eq != std::string_view::npos, "a pair without \"=\"");
    decoded.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    pairs.remove_prefix(amp + 1);
    check(!pairs.empty(), "a body that ends in \"&\"");
  }
  check(body.empty() == last.empty(), "an empty body for a form with fields, or the reverse");
  check(decoded.size() == last.size(), "a field too many or too few");
  for (size_t i = 1; i < decoded.size(); ++i) {
    check(byteLess(decoded[i - 1].first, decoded[i].first), "keys out of byte order");
  }
  // With both in byte order, the i-th decoded field must be the i-th one set.
  size_t i = 0;
  for (const auto& [key, value] : last) {
    check(decoded[i].first == key && decoded[i].second == value, "a field lost or changed");
    ++i;
  }
  return 0;
}
