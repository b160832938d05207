// fuzz/cmdline_fuzz.cpp: the command line, fed an argument vector framed in
// the input: it splits at NUL bytes, the first piece is the default path and
// the rest are the arguments.
// Properties:
// - every vector ends in a defined outcome: Run with the default path, an
//   argument, or the text after an "=" in one; Help; or Error with one of the
//   three messages, naming what the argument vector holds;
// - UsageText does not crash and frames the quoted default path;
// - QuoteText gives '"', printable ASCII and printable UTF-8 characters, '"',
//   and undoing its escapes gives back the original bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/cmdline.h"

namespace {

// A broken property prints which one failed and then aborts, so the fuzzer records the input as a
// crash.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cmdline_fuzz: %s\n", what);
  std::abort();
}

bool hasArg(const std::vector<std::string>& args, std::string_view wanted) {
  for (const std::string& arg : args) {
    if (arg == wanted) return true;
  }
  return false;
}

// Every "=" in an argument is tried, not just the first: for "--c=a=b" both "a=b" and "b" count as
// values, so the check holds wherever the parser splits.
bool isValueOfSomeArg(const std::vector<std::string>& args, std::string_view path) {
  for (std::string_view arg : args) {
    if (arg == path) return true;
    for (size_t eq = arg.find('='); eq != std::string_view::npos; eq = arg.find('=', eq + 1)) {
      if (arg.substr(eq + 1) == path) return true;
    }
  }
  return false;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Help needs no check. Run must name the default path or a value found in the arguments. Error
// must carry one of three message prefixes, and each is cross-checked against the arguments.
void checkOutcome(const tolva::CommandLine& got, const std::vector<std::string>& args,
                  const std::string& defaultPath) {
  using Outcome = tolva::CommandLine::Outcome;
  if (got.Result == Outcome::Help) return;
  if (got.Result == Outcome::Run) {
    check(got.ConfigPath == defaultPath || isValueOfSomeArg(args, got.ConfigPath),
          "Run with a path that came from nowhere");
    return;
  }
  check(got.Result == Outcome::Error, "an outcome that is none of Run, Help and Error");
  const std::string_view m = got.Message;
  constexpr std::string_view badSyntax = "bad flag syntax: ";
  constexpr std::string_view undefined = "flag provided but not defined: -";
  constexpr std::string_view needsArgument = "flag needs an argument: -";
  // After the bad-syntax prefix, the message must repeat one whole argument exactly.
  if (startsWith(m, badSyntax)) {
    check(hasArg(args, m.substr(badSyntax.size())), "bad flag syntax for no argument");
  } else if (startsWith(m, undefined)) {
    // The reported name must not be one of the defined flags c, h and help. It must also be
    // non-empty, and some argument must start with "-" or "--" followed by it.
    const std::string name(m.substr(undefined.size()));
    check(name != "c" && name != "h" && name != "help", "a defined name reported as undefined");
    bool named = false;
    for (const std::string& arg : args) {
      named = named || startsWith(arg, "-" + name) || startsWith(arg, "--" + name);
    }
    check(!name.empty() && named, "an undefined name that no argument spells");
  } else {
    // Only the missing-value message for -c is left, and it can arise only when "-c" or "--c" is
    // the last argument.
    check(m == std::string(needsArgument) + "c", "an error message of no defined kind");
    check(!args.empty() && (args.back() == "-c" || args.back() == "--c"),
          "a missing value where -c was not last");
  }
}

// Digits are accumulated without a length limit. The callers pass only 2, 4 or 8 digits, so the
// value fits in 32 bits.
std::optional<uint32_t> hex(std::string_view digits) {
  uint32_t v = 0;
  for (const char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Callers pass only code points up to 0x10FFFF that are not surrogates. For example, 0xE9 takes
// the two-byte branch and becomes C3 A9.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6), out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12), out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18), out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Controls, separators other than the ASCII space, the invisible zero-width
// and byte-order marks, private use and non-characters.
bool unprintable(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 || c == 0x3000) return true;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || c == 0xFEFF) return true;
  if ((c >= 0x205F && c <= 0x2064) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  // Masking with 0xFFFE catches the last two code points of every plane. U+FFFE, U+FFFF and
  // 0x1FFFE all match.
  return (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF);
}

// Length of the printable UTF-8 character at the start of `s`, or 0.
size_t printableChar(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  // The lead byte fixes the length: 0xE2 matches 1110xxxx and gives 3, while a stray continuation
  // byte such as 0x80 gives 0.
  const size_t n = b0 < 0x80             ? 1
                   : (b0 & 0xE0) == 0xC0 ? 2
                   : (b0 & 0xF0) == 0xE0 ? 3
                   : (b0 & 0xF8) == 0xF0 ? 4
                                         : 0;
  if (n == 0 || s.size() < n) return 0;
  // The mask keeps the payload bits of the lead byte. For n = 3, 0x7F >> 3 is 0x0F, the low four
  // bits of 1110xxxx.
  uint32_t c = n == 1 ? b0 : b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = c << 6 | (b & 0x3F);
  }
  // An overlong form is refused: C0 80 decodes to 0, which is below minimum[2] = 0x80, so the
  // result is 0.
  static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < minimum[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return unprintable(c) ? 0 : n;
}

// Checks the shape of `quoted` and returns the bytes it stands for.
std::string unquote(std::string_view quoted) {
  // The text must be framed by a double quote at each end. Inside the frame, an unescaped '"' is
  // refused.
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "unframed quote");
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!s.empty()) {
    if (s[0] != '\\') {
      check(s[0] != '"', "an unescaped double quote inside");
      const size_t n = printableChar(s);
      check(n > 0, "an unprintable or broken character left unescaped");
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    check(s.size() >= 2, "a lone backslash at the end");
    const char e = s[1];
    // The two strings match by position, so 'n' at index 5 of simple gives '\n' at index 5 of
    // meaning.
    static constexpr std::string_view simple = "\"\\abfnrtv", meaning = "\"\\\a\b\f\n\r\t\v";
    if (const size_t k = simple.find(e); k != std::string_view::npos) {
      out += meaning[k];
      s.remove_prefix(2);
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    check(digits > 0 && s.size() >= 2 + digits, "an unknown or cut escape");
    const std::optional<uint32_t> v = hex(s.substr(2, digits));
    check(v.has_value(), "an escape with a non-hex digit");
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      check(*v <= 0x10FFFF && (*v < 0xD800 || *v > 0xDFFF), "an escape for no character");
      appendUtf8(out, *v);
    }
    s.remove_prefix(2 + digits);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // A trailing NUL makes no empty piece, so "a\0" gives ["a"]. A leading NUL does, so "\0b" gives
  // ["", "b"], and "a\0\0" gives ["a", ""].
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    pieces.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  // Empty input means an empty default path and no arguments.
  const std::string defaultPath = pieces.empty() ? "" : pieces.front();
  const std::vector<std::string> args(pieces.begin() + (pieces.empty() ? 0 : 1), pieces.end());

  checkOutcome(tolva::ParseCommandLine(args, defaultPath), args, defaultPath);

  const std::string quoted = tolva::QuoteText(defaultPath);
  // Quoting, then undoing the escapes, must give back every byte of the default path, including
  // NULs' neighbours and invalid UTF-8.
  check(unquote(quoted) == defaultPath, "QuoteText cannot be read back");
  // The program name passed to UsageText is the first argument, or "tolva" when there are none.
  const std::string usage = tolva::UsageText(args.empty() ? "tolva" : args.front(), defaultPath);
  // The usage text must end with the quoted default path followed by ")\n". The size test keeps
  // compare from starting before the text begins.
  check(usage.size() >= quoted.size() + 2 &&
            usage.compare(usage.size() - quoted.size() - 2, std::string::npos, quoted + ")\n") == 0,
        "the usage text does not end in the quoted default path");
  return 0;
}
