/*
 * Checks CheckConfigFile against files written to a temporary directory. The first test runs a
 * table of file contents and expects, for each, JudgeCheck's exit status and findings containing
 * given text. It also expects that the check loads the same token and record count as
 * GetIniConfig, and that no finding shows the secret or spans lines. The second test feeds paths
 * that cannot be loaded and expects a single Error finding, an Empty Config and status 1.
 */
#include "tolva/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kestin/kestin.h"
#include "tests/support/temp_dir.h"
#include "tolva/check_verdict.h"
#include "tolva/cmdline.h"

namespace tolva {
namespace {

// A made-up secret of the shape DNSPod issues, 32 lower-case hex characters, so the shape check
// passes.
constexpr char secret[] = "3fce7c1dd5eb97a23e957b990c7ccfb5";
// A [common] section that passes the token check; cases append keys or record sections to it.
const std::string account = std::string("[common]\nid = 4711\ntoken = ") + secret + "\n";
// One record section that is taken as an A record home.example.com.
const std::string home = "[domain<home>]\ndomain = example.com\nprefix = home\n";

// A finding is matched by equal severity and by Part appearing anywhere in its text.
struct Want {
  Severity Level;
  std::string Part;  // a part of the finding's text
};

// All findings as lines, for the trace shown when a case fails.
std::string describe(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) out += FindingLine(f);
  return out;
}

// True if any finding matches; the order of findings is not tested.
bool has(const std::vector<Finding>& findings, const Want& want) {
  for (const Finding& f : findings) {
    if (f.Level == want.Level && f.Text.find(want.Part) != std::string::npos) return true;
  }
  return false;
}

TEST(CheckConfigFile, SaysWhyTolvaWouldStayQuietOrRun) {
  struct Case {
    std::string name;
    std::string text;  // the file's content
    int status;        // the offline check's exit status
    std::vector<Want> findings;
  };
  // Status 0 means tolva would run and 1 that it would not. Cases with only warnings, such as the
  // short token or unknown keys, still expect 0.
  const Case cases[] = {
      {"good",
       account + home + "[domain<v6>]\ndomain = example.org\nprefix = @\ntype = aaaa\n",
       0,
       {{Severity::Ok, "token of 32 hexadecimal characters"},
        {Severity::Ok, "[domain<home>]: A record home.example.com"},
        {Severity::Ok, "[domain<v6>]: AAAA record example.org, kept at the public IPv6"},
        {Severity::Ok, "would run with this file and keep 2 records"}}},
      {"empty file", "", 1, {{Severity::Error, "holds no settings"}}},
      {"comments only", "# nothing\n; here\n", 1, {{Severity::Error, "holds no settings"}}},
      {"no token",
       "[common]\nid = 4711\n" + home,
       1,
       {{Severity::Error, "[common]: no token"},
        {Severity::Error, "with no token it ends at once"}}},
      {"no id",
       "[common]\ntoken = " + std::string(secret) + "\n" + home,
       1,
       {{Severity::Error, "[common]: no id"}}},
      {"no prefix",
       account + "[domain<home>]\ndomain = example.com\n",
       1,
       {{Severity::Warning, "[domain<home>]: left out: no prefix"},
        {Severity::Error, "with no usable record it ends"}}},
      {"no domain",
       account + "[domain<home>]\nprefix = home\n",
       1,
       {{Severity::Warning, "left out: no domain"}}},
      {"only MX",
       account + "[domain<mail>]\ndomain = example.com\nprefix = @\ntype = MX\n",
       1,
       {{Severity::Warning, "[domain<mail>]: left out: type \"MX\": tolva keeps A and AAAA"}}},
      {"section name typo",
       "[commom]\nid = 4711\ntoken = " + std::string(secret) + "\n[domian<home>]\n" +
           "domain = example.com\nprefix = home\n",
       1,
       {{Severity::Error, "no [common] section"},
        {Severity::Warning, "[commom] is not read"},
        {Severity::Warning, "[domian<home>] is not read"},
        {Severity::Warning, "holds a record's keys"},
        {Severity::Error, "no record section"}}},
      {"Common",
       "[Common]\nid = 4711\ntoken = x\n" + home,
       1,
       {{Severity::Error, "[Common] is another section"},
        {Severity::Warning, "names are case-sensitive: [common]"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF" + account + home,
       1,
       {{Severity::Warning, "byte-order mark"},
        {Severity::Error, "no [common] section"},
        {Severity::Warning, "id and token stand before any section header"}}},
      {"trailing comment on the token",
       "[common]\nid = 4711\ntoken = " + std::string(secret) + " # from the console\n" + home,
       1,
       {{Severity::Error, "token of 51 characters, with a \"#\" after a space"},
        {Severity::Error, "DNSPod would refuse every login with this token"}}},
      {"comment on the id",
       "[common]\nid = 4711 ; mine\ntoken = " + std::string(secret) + "\n" + home,
       1,
       {{Severity::Error, "id \"4711 ; mine\" is not a number"}}},
      {"space in the token",
       "[common]\nid = 4711\ntoken = 3f2a9c1e8b7d 6a5f4e3d2c1b0a9f8e7d\n" + home,
       1,
       {{Severity::Error, "with white space inside"}}},
      {"quote left in the token",
       "[common]\nid = 4711\ntoken = \"" + std::string(secret) + "'\n" + home,
       1,
       {{Severity::Error, "with a quote left in"}}},
      {"short token",
       "[common]\nid = 4711\ntoken = 3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7\n" + home,
       0,
       {{Severity::Warning, "token of 31 characters, not the 32 hexadecimal"}}},
      {"upper-case token",
       "[common]\nid = 4711\ntoken = 3F2A9C1E8B7D6A5F4E3D2C1B0A9F8E7D\n" + home,
       0,
       {{Severity::Warning, "not the 32 hexadecimal characters (0-9, a-f)"}}},
      {"the example's token",
       "[common]\nid = 123456\ntoken = 0123456789abcdef0123456789abcdef\n" + home,
       1,
       {{Severity::Error, "the example's"}}},
      {"unknown keys",
       account + "Token = x\n" + home + "ttl = 600\nipv6 = yes\n",
       0,
       {{Severity::Warning,
         "[common]: \"Token\" is no key that tolva reads (it reads id, token, "
         "ipv4_interface, ipv6_interface and on_change), so it has no effect; keys are "
         "case-sensitive: write token"},
        {Severity::Warning, "[domain<home>]: \"ttl\" is no key"},
        {Severity::Warning, "[domain<home>]: \"ipv6\" is no key"}}},
      {"mistakes in a record",
       account + "[domain<a>]\ndomain = example.com # home\nprefix = home\n" +
           "[domain<full>]\ndomain = example.com\nprefix = home.Example.com\n[domain<b>]\ndomain = "
           "'example.com\"\nprefix = www\n" +
           home + home,
       0,
       {{Severity::Warning,
         "[domain<a>]: domain \"example.com # home\", with a \"#\" after a space"},
        {Severity::Warning, "prefix \"home.Example.com\" ends with the domain"},
        {Severity::Warning, "[domain<b>]: domain \"'example.com\\\"\", with a quote left in"}}},
      {"an interface name too long",
       account + "ipv6_interface = " + std::string(16, 'e') + "\n" + home,
       1,
       {{Severity::Error, "tolva would not run with this file: ipv6_interface names"}}},
      {"a program to run given by a relative path",
       account + "on_change = hooks/notify\n" + home,
       1,
       {{Severity::Error,
         "tolva would not run with this file: on_change must be an absolute "
         "path, not \"hooks/notify\"; it ends at once with status 2"}}},
      {"a program to run given by an absolute path",
       account + "on_change = /usr/local/bin/notify\n" + home,
       0,
       {{Severity::Ok, "would run with this file and keep 1 record"}}},
      {"the same record twice",
       account + home + "[domain<again>]\ndomain = example.com\nprefix = home\n",
       0,
       {{Severity::Warning, "[domain<again>]: the same record as [domain<home>]"}}},
  };
  // An empty path means the directory could not be made; ASSERT stops the test there.
  const testsupport::TempDir dir("tolva-check");
  ASSERT_FALSE(dir.path.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file name in the one directory.
    const std::string path = dir.Write("tolva.ini", c.text);
    const ConfigCheck check = CheckConfigFile(path);
    SCOPED_TRACE(describe(check.Findings));
    // What the check reports on is what tolva itself loads.
    const Config loaded = GetIniConfig(path);
    EXPECT_EQ(check.Loaded.LoginToken, loaded.LoginToken);
    EXPECT_EQ(check.Loaded.DomainList.size(), loaded.DomainList.size());
    const Verdict verdict = JudgeCheck(check, nullptr);
    EXPECT_EQ(verdict.ExitStatus, c.status);
    std::vector<Finding> all = check.Findings;
    // The verdict's last finding is added, so a Want can match its summary, such as "keep 2
    // records".
    all.push_back(verdict.Last);
    for (const Want& want : c.findings) EXPECT_TRUE(has(all, want)) << want.Part;
    for (const Finding& f : all) {
      // The whole secret must not show, nor its first 12 characters. The space-in-the-token case
      // splits the secret there, so a piece of it would be caught.
      EXPECT_EQ(f.Text.find(secret), std::string::npos) << "the secret shows: " << f.Text;
      EXPECT_EQ(f.Text.find("3f2a9c1e8b7d"), std::string::npos) << "the secret shows: " << f.Text;
      // A finding with a newline would break the one-line-per-finding output.
      EXPECT_EQ(f.Text.find('\n'), std::string::npos);
    }
  }
}

TEST(CheckConfigFile, SaysWhyAFileCannotBeRead) {
  const testsupport::TempDir dir("tolva-check");
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    std::string path, want;
  };
  // An empty path reads as a missing file, /dev/null as not a regular file, and a file one byte
  // over kestin::MaxDataBytes as too large.
  std::vector<Case> cases = {
      {dir.path + "/missing.ini", "no such file"},
      // A path is shown whole, however long, since it says which file was meant.
      {dir.path + "/" + std::string(100, 'd') + "/tolva.ini",
       "configuration " + QuoteText(dir.path + "/" + std::string(100, 'd') + "/tolva.ini") +
           ": no such file"},
      {"", "no such file"},
      {dir.path, "a directory, not a file"},
      {"/dev/null", "not a regular file"},
      {dir.Write("big.ini", std::string(kestin::MaxDataBytes + 1, '#')), "larger than 16 MiB"},
  };
  // Root reads any file, whatever its mode.
  if (::geteuid() != 0) {
    const std::string locked = dir.Write("locked.ini", account + home);
    // Mode 0 removes every permission bit, so a non-root user's open fails.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    cases.push_back({locked, "not readable by this user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ConfigCheck check = CheckConfigFile(c.path);
    // Exactly one finding, since a load failure returns before any document check runs.
    ASSERT_EQ(check.Findings.size(), 1u);
    EXPECT_EQ(check.Findings[0].Level, Severity::Error);
    EXPECT_NE(check.Findings[0].Text.find(c.want), std::string::npos) << check.Findings[0].Text;
    EXPECT_TRUE(check.Loaded.Empty());
    EXPECT_EQ(JudgeCheck(check, nullptr).ExitStatus, 1);
  }
}

}  // namespace
}  // namespace tolva
