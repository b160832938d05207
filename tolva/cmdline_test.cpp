/*
 * Table tests for the command line: option reading and its error messages, switches passed by the
 * caller, the usage text and QuoteText's escapes. Each row runs under SCOPED_TRACE with its
 * arguments printed.
 */
#include "tolva/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolva {
namespace {

using Outcome = CommandLine::Outcome;

TEST(ParseCommandLine, FollowsTheOptionRules) {
  struct Case {
    std::vector<std::string> args;
    Outcome want;
    // One column serves both outcomes: the expected path for Run rows and the expected message for
    // Error rows; Help rows leave it empty and it is not checked.
    std::string path;  // Run: the path; Error: the message
  };
  // Rows cover both dash forms, values after '=' or in the next argument, the three ways reading
  // stops, and which fault is reported when several could be.
  const Case cases[] = {
      {{}, Outcome::Run, "DEF"},
      {{"-c", "a.ini"}, Outcome::Run, "a.ini"},
      {{"--c", "a.ini"}, Outcome::Run, "a.ini"},
      {{"-c=a.ini"}, Outcome::Run, "a.ini"},
      {{"--c=a=b"}, Outcome::Run, "a=b"},
      {{"-c="}, Outcome::Run, ""},
      {{"-c", "-x"}, Outcome::Run, "-x"},  // the next argument is the value, whatever it is
      {{"-c", "a", "-c", "b"}, Outcome::Run, "b"},
      {{"x", "-c", "b"}, Outcome::Run, "DEF"},  // a plain argument stops the reading
      {{"-", "-c", "b"}, Outcome::Run, "DEF"},
      {{"--", "-c", "b"}, Outcome::Run, "DEF"},
      {{"-c", "a", "--", "-v"}, Outcome::Run, "a"},
      {{"-c", "a", "rest", "-v"}, Outcome::Run, "a"},
      {{"-h"}, Outcome::Help, ""},
      {{"--help"}, Outcome::Help, ""},
      {{"-help=1"}, Outcome::Help, ""},
      {{"-c", "a", "-h"}, Outcome::Help, ""},
      {{"-c"}, Outcome::Error, "flag needs an argument: -c"},
      {{"--c"}, Outcome::Error, "flag needs an argument: -c"},
      {{"-v"}, Outcome::Error, "flag provided but not defined: -v"},
      {{"--config=x"}, Outcome::Error, "flag provided but not defined: -config"},
      {{"-C", "x"}, Outcome::Error, "flag provided but not defined: -C"},
      {{"---c"}, Outcome::Error, "bad flag syntax: ---c"},
      {{"-=x"}, Outcome::Error, "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::Error, "bad flag syntax: --=x"},
      {{"-v", "-c"}, Outcome::Error, "flag provided but not defined: -v"},  // first fault wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // "DEF" is the default path, so a Run row expecting it shows that reading stopped before any
    // -c.
    const CommandLine got = ParseCommandLine(c.args, "DEF");
    EXPECT_EQ(got.Result, c.want);
    if (c.want == Outcome::Run) {
      EXPECT_EQ(got.ConfigPath, c.path);
    }
    if (c.want == Outcome::Error) {
      EXPECT_EQ(got.Message, c.path);
    }
  }
}

TEST(ParseCommandLine, TakesTheSwitchesItIsGiven) {
  struct Case {
    std::vector<std::string> args;
    Outcome want;
    // For Error rows this holds the one expected message, compared by wrapping Message in a vector
    // in the check below.
    std::vector<std::string> switches;  // Error: the message alone
  };
  const Case cases[] = {
      {{"--offline"}, Outcome::Run, {"offline"}},
      {{"-c", "a", "-offline"}, Outcome::Run, {"offline"}},
      {{"-offline", "-offline"}, Outcome::Run, {"offline", "offline"}},
      {{"x", "-offline"}, Outcome::Run, {}},
      {{"-offline=1"}, Outcome::Error, {"flag takes no value: -offline"}},
      {{"-Offline"}, Outcome::Error, {"flag provided but not defined: -Offline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Only "offline" is declared a switch here; matching is case-sensitive, repeats are kept in
    // order, and a value after '=' is refused.
    const CommandLine got = ParseCommandLine(c.args, "DEF", {"offline"});
    EXPECT_EQ(got.Result, c.want);
    if (c.want == Outcome::Run) {
      EXPECT_EQ(got.Switches, c.switches);
    } else {
      EXPECT_EQ(std::vector<std::string>{got.Message}, c.switches);
    }
  }
  // tolva itself has none: the same word is no option of its own.
  EXPECT_EQ(ParseCommandLine({"--offline"}, "DEF").Message,
            "flag provided but not defined: -offline");
}

// The default path comes out through QuoteText, hence the escaped double quotes.
TEST(UsageText, ShowsTheOptionAndTheQuotedDefault) {
  EXPECT_EQ(UsageText("./tolva", "/opt/tolva/tolva.ini"),
            "Usage of ./tolva:\n  -c string\n    \t (default \"/opt/tolva/tolva.ini\")\n");
}

TEST(QuoteText, EscapesWhatATerminalCannotShow) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x01\x1f\x7f\0", 4), R"("\x01\x1f\x7f\x00")"},
      {"\xff\xc3", R"("\xff\xc3")"},  // not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong
      {"/家/Ä/é", "\"/家/Ä/é\""},     // letters stand as they are
      {"\xc2\xa0\xe2\x80\x8b", R"("\u00a0\u200b")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(QuoteText(c.in), c.want);
  }
}

}  // namespace
}  // namespace tolva
