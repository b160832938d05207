/*
 * Parses the argument list into a CommandLine, builds the usage text and quotes strings for
 * display. ParseCommandLine reads options left to right and returns at the first fault or help
 * request; QuoteText decodes UTF-8 a character at a time and escapes what the control checks or
 * isUnprintable flag, using appendHex for the numeric escapes.
 */
#include "tolva/cmdline.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "kestin/utf8.h"

namespace tolva {
namespace {

// An Error result with only the message set; ConfigPath stays empty.
CommandLine fail(std::string message) {
  CommandLine result;
  result.Result = CommandLine::Outcome::Error;
  result.Message = std::move(message);
  return result;
}

// Characters that a terminal would not show as themselves: controls, separators
// other than the ASCII space, invisible format characters, private use and
// non-characters.
bool isUnprintable(char32_t c) {
  // The range 0x7F to 0xA0 covers DEL, the C1 controls and the no-break space.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  if (c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x061C) return true;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return true;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  // The mask matches the last two code points of every plane, such as 0xFFFE, 0xFFFF and 0x1FFFE.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
  if (c >= 0xE0000) return true;  // tags, variation selectors supplement, private use planes
  return false;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  // Lowercase hex padded with zeros to `digits`: 0x200B with 4 digits gives "200b"; the buffer
  // fits a two-character prefix, eight digits and the terminator.
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultPath,
                             const std::vector<std::string>& switches) {
  CommandLine result;
  result.ConfigPath = defaultPath;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain argument or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // After the dashes a name may not start with another dash or with '=', so "---c" and "-=x" are
    // bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool hasValue = false;
    std::string_view value;
    // The search starts at 1 because a leading '=' was refused above; "-c=a.ini" splits into name
    // "c" and value "a.ini", and only the first '=' splits, so "--c=a=b" gives "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help is checked before the switches and -c, so it wins even with a value, as in "-help=1".
    if (name == "h" || name == "help") {
      result.Result = CommandLine::Outcome::Help;
      return result;
    }
    if (std::find(switches.begin(), switches.end(), name) != switches.end()) {
      if (hasValue) return fail("flag takes no value: -" + std::string(name));
      result.Switches.emplace_back(name);
      continue;
    }
    if (name != "c") return fail("flag provided but not defined: -" + std::string(name));
    if (hasValue) {
      result.ConfigPath = std::string(value);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even "-x", and i skips past it; a later
      // -c replaces an earlier one.
      result.ConfigPath = args[++i];
    } else {
      return fail("flag needs an argument: -" + std::string(name));
    }
  }
  return result;
}

std::string UsageText(std::string_view program, std::string_view defaultPath) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n  -c string\n    \t (default ";
  out += QuoteText(defaultPath);
  out += ")\n";
  return out;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t c = 0;
    const size_t n = kestin::DecodeUtf8(text, c);
    // A byte that starts no valid sequence is shown alone and decoding resumes at the next byte,
    // so an overlong pair prints as two escapes.
    if (n == 0) {  // not UTF-8: show the byte
      appendHex(out, "\\x", static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHex(out, "\\x", static_cast<unsigned>(c), 2);
        } else if (isUnprintable(c)) {
          if (c < 0x10000) {
            appendHex(out, "\\u", static_cast<unsigned>(c), 4);
          } else {
            appendHex(out, "\\U", static_cast<unsigned>(c), 8);
          }
        } else {
          // Printable characters keep their original n bytes.
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace tolva
