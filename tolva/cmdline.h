// tolva/cmdline.h: the program's command line.
// One option, -c (or --c), takes the configuration file's path as the next
// argument or after "=". The names h and help ask for the usage text. Reading
// stops at the first plain argument, at a lone "-", and after "--"; what is
// left over is never used. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolva {

struct CommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome Result = Outcome::Run;
  std::string ConfigPath;             // Run: the path to load
  std::vector<std::string> Switches;  // Run: the switches given, in order
  std::string Message;  // Error: the line shown before the usage text, without line end
};

// Reads `args`, the arguments after the program's name. `defaultPath` is the
// value of -c when the option is not given. `switches` names options that take
// no value (tolva has none), written like -c but never with one.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultPath,
                             const std::vector<std::string>& switches = {});

// The three-line usage text, each line ending in "\n". `program` is the name the
// program was invoked by, shown unchanged.
std::string UsageText(std::string_view program, std::string_view defaultPath);

// `text` as a double-quoted string: '"' and '\' escaped, control characters as
// \a \b \f \n \r \t \v or \xNN, bytes that are not UTF-8 as \xNN, other
// unprintable characters as \uNNNN or \UNNNNNNNN; everything else unchanged.
std::string QuoteText(std::string_view text);

}  // namespace tolva
