/*
 * Tests GetIniConfig by writing INI text to a temporary file and checking the Config it yields:
 * the login token, the domain records in file order, their record types, the interface names, the
 * on_change program and Empty(). Each table-driven test runs every case through configFromText
 * under a SCOPED_TRACE, so a failure names its case. Separate tests cover paths that cannot be
 * read, CheckConfig's refusal of a relative on_change program, and Empty() on hand-built configs.
 */
#include "tolva/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tolva {
namespace {

// Writes `text` to a file of its own under the system's temporary directory and
// reads the configuration from it; the file is gone afterwards.
Config configFromText(std::string_view text) {
  const testsupport::TempDir dir("tolva-config");
  // An empty path means the directory could not be made. ADD_FAILURE marks the test failed but
  // lets it go on, so the caller gets a default Config and its own expectations report as well.
  if (dir.path.empty()) {
    ADD_FAILURE() << "cannot make a temporary directory";
    return {};
  }
  return GetIniConfig(dir.Write("tolva.ini", text));
}

// "domain/prefix" for each record, in order.
std::vector<std::string> records(const Config& config) {
  std::vector<std::string> out;
  // Joins each record's domain and prefix with a slash, so a whole DomainList compares as one
  // vector.
  for (const DomainConfig& d : config.DomainList) out.push_back(d.Domain + "/" + d.Prefix);
  return out;
}

using namespace std::string_literals;

// A common section whose id and token come out as the LoginToken "12,abc": id, a comma, then
// token.
constexpr std::string_view account = "[common]\nid = 12\ntoken = abc\n";

TEST(GetIniConfig, ReadsTokenAndRecords) {
  struct Case {
    std::string name, text, token;
    std::vector<std::string> records;
  };
  const std::string one = "[domain<a>]\ndomain = example.com\nprefix = www\n";
  // As these cases expect, only a header that reads "common" once the spaces inside its brackets
  // are trimmed, in that letter case, sets the token. Both id and token must be non-empty, and
  // commas inside them are kept. A byte-order mark spoils the first header, so the token stays
  // empty. Record sections need "domain<" with a non-empty name closed by ">". A repeated header
  // adds to the first record of that name, keeps its earlier domain and stays at its first
  // position. Records missing a domain or a prefix are dropped, and duplicates are kept.
  const Case cases[] = {
      {"layout",
       std::string(account) + "\n[domain<home>]\ndomain = example.com\nprefix = home\n\n"
                              "[domain<nas>]\ndomain = example.com\nprefix = nas\n",
       "12,abc",
       {"example.com/home", "example.com/nas"}},
      {"token before any header", "id = 12\ntoken = abc\n" + one, "", {"example.com/www"}},
      {"Common is another section",
       "[Common]\nid = 12\ntoken = abc\n" + one,
       "",
       {"example.com/www"}},
      {"spaced header", "[ common ]\nid = 12\ntoken = abc\n" + one, "12,abc", {"example.com/www"}},
      {"empty token", "[common]\nid = 12\ntoken =\n" + one, "", {"example.com/www"}},
      {"empty id", "[common]\nid = ''\ntoken = abc\n" + one, "", {"example.com/www"}},
      {"comma stays", "[common]\nid = 1,2\ntoken = a,b\n" + one, "1,2,a,b", {"example.com/www"}},
      {"section names",
       std::string(account) +
           "[domain<>]\ndomain = d0\nprefix = p\n[domain]\ndomain = d1\nprefix = p\n"
           "[domains<a>]\ndomain = d2\nprefix = p\n[Domain<a>]\ndomain = d3\nprefix = p\n"
           "[domain<a>b>]\ndomain = d4\nprefix = p\n[domain< a >]\ndomain = d5\nprefix = p\n"
           "[x domain<a>]\ndomain = d6\nprefix = p\n",
       "12,abc",
       {"d4/p", "d5/p"}},
      {"duplicates kept",
       std::string(account) + one + "[domain<b>]\ndomain = example.com\nprefix = www\n",
       "12,abc",
       {"example.com/www", "example.com/www"}},
      {"header twice",
       std::string(account) + "[domain<a>]\ndomain = d1\n[domain<b>]\ndomain = d2\nprefix = p2\n"
                              "[domain<a>]\ndomain = d9\nprefix = p1\n",
       "12,abc",
       {"d1/p1", "d2/p2"}},
      {"other sections between",
       "[domain<z>]\ndomain = d1\nprefix = p1\n[misc]\nk = v\n" + std::string(account) +
           "[domain<a>]\ndomain = d2\nprefix = p2\n",
       "12,abc",
       {"d1/p1", "d2/p2"}},
      {"incomplete record skipped",
       std::string(account) +
           "[domain<a>]\ndomain = d1\n[domain<b>]\nprefix = p2\n"
           "[domain<c>]\ndomain = d3\nprefix =\n[domain<d>]\ndomain = d4\nprefix = p4\n",
       "12,abc",
       {"d4/p4"}},
      {"quoted values",
       std::string(account) + "[domain<a>]\ndomain = 'example.com'\nprefix = \" w \"\n",
       "12,abc",
       {"example.com/ w "}},
      {"case and content unchanged",
       "[common]\nid = ID\ntoken = T\xE5\x9F\x9F\n[domain<a>]\ndomain = Example.COM\nprefix = @\n",
       "ID,T\xE5\x9F\x9F",
       {"Example.COM/@"}},
      {"only common", std::string(account), "12,abc", {}},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(account) + one, "", {"example.com/www"}},
      {"empty file", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = configFromText(c.text);
    EXPECT_EQ(config.LoginToken, c.token);
    EXPECT_EQ(records(config), c.records);
    // Empty() is true exactly when the token is empty or no record was read. The "only common" and
    // "empty file" cases check both sides.
    EXPECT_EQ(config.Empty(), c.token.empty() || c.records.empty());
  }
}

TEST(GetIniConfig, ReadsTheRecordType) {
  struct Case {
    std::string type;  // the section's "type" line, or none
    std::vector<std::string> records;
  };
  // Each case puts its type in the middle one of three sections; the others
  // load whatever it is.
  const Case cases[] = {
      {"", {"a/A", "b/A", "c/AAAA"}},
      {"type = A\n", {"a/A", "b/A", "c/AAAA"}},
      {"type = a\n", {"a/A", "b/A", "c/AAAA"}},
      {"type = AAAA\n", {"a/A", "b/AAAA", "c/AAAA"}},
      {"type = aaaa\n", {"a/A", "b/AAAA", "c/AAAA"}},
      {"type = 'AaAa'\n", {"a/A", "b/AAAA", "c/AAAA"}},
      {"type =\n", {"a/A", "b/A", "c/AAAA"}},
      {"type = CNAME\n", {"a/A", "c/AAAA"}},
      {"type = A6\n", {"a/A", "c/AAAA"}},
      {"type = A AAA\n", {"a/A", "c/AAAA"}},
      {"type = \xEF\xBC\xA1\n", {"a/A", "c/AAAA"}},  // a full-width A is no ASCII letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Config config = configFromText(
        std::string(account) + "[domain<1>]\ndomain = a\nprefix = p\n[domain<2>]\ndomain = b\n" +
        c.type + "prefix = p\n[domain<3>]\ndomain = c\nprefix = p\ntype = AAAA\n");
    std::vector<std::string> got;
    for (const DomainConfig& d : config.DomainList) {
      got.push_back(d.Domain + "/" + RecordTypeName(d.Family));
    }
    EXPECT_EQ(got, c.records);
  }
}

TEST(GetIniConfig, ReadsTheInterfacesAndRefusesANameTooLong) {
  struct Case {
    std::string common, ipv4, ipv6, problem;
  };
  // A name of exactly MaxInterfaceName bytes is accepted. One or two bytes more still stores the
  // name and loads the record, but sets Problem, whose text gives the limit as 15 bytes.
  const std::string longest(MaxInterfaceName, 'w');
  const Case cases[] = {
      {"", "", "", ""},
      {"ipv4_interface = pppoe-wan\nipv6_interface = eth0\n", "pppoe-wan", "eth0", ""},
      {"ipv6_interface = \"br-lan\"\nipv4_interface =\n", "", "br-lan", ""},
      {"ipv4_interface = " + longest + "\n", longest, "", ""},
      {"ipv4_interface = " + longest + "x\n", longest + "x", "",
       "ipv4_interface names \"" + longest +
           "x\", longer than an interface name can be (15 bytes)"},
      {"ipv6_interface = " + longest + "yz\n", "", longest + "yz",
       "ipv6_interface names \"" + longest +
           "yz\", longer than an interface name can be (15 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.common);
    const Config config = configFromText(std::string(account) + c.common +
                                         "[domain<a>]\ndomain = example.com\nprefix = www\n");
    // Interfaces is indexed by IpFamily, and an empty value leaves that family's entry empty.
    EXPECT_EQ(config.Interfaces[IpFamily::V4], c.ipv4);
    EXPECT_EQ(config.Interfaces[IpFamily::V6], c.ipv6);
    EXPECT_EQ(config.Problem, c.problem);
    EXPECT_EQ(records(config), std::vector<std::string>{"example.com/www"});
  }
}

TEST(GetIniConfig, UnreadablePathGivesEmptyConfig) {
  std::error_code err;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(err);
  // Three unreadable cases: a file under a directory that does not exist, a directory itself, and
  // an empty path. Each must give an empty Config rather than fail.
  for (const std::string& path :
       {(tmp / "tolva-no-such-dir" / "tolva.ini").string(), tmp.string(), std::string()}) {
    SCOPED_TRACE(path);
    const Config config = GetIniConfig(path);
    EXPECT_EQ(config.LoginToken, "");
    EXPECT_TRUE(config.DomainList.empty());
    EXPECT_TRUE(config.Empty());
  }
}

TEST(GetIniConfig, ReadsTheProgramToRunAfterAChangeAndRefusesARelativeOne) {
  struct Case {
    std::string line, program;
    bool usable;
  };
  // GetIniConfig stores on_change as written, and CheckConfig alone judges it: only a value
  // starting with "/" passes, so "./" and "~/" are refused. The last case uses a std::string
  // literal so its embedded NUL survives; that value is kept whole and refused.
  const Case cases[] = {
      {"", "", true},
      {"on_change =\n", "", true},
      {"on_change = /usr/local/bin/tolva-changed\n", "/usr/local/bin/tolva-changed", true},
      {"on_change = \"/opt/my hooks/changed\"\n", "/opt/my hooks/changed", true},
      {"on_change = hooks/changed\n", "hooks/changed", false},
      {"on_change = ./changed\n", "./changed", false},
      {"on_change = ~/changed\n", "~/changed", false},
      {"On_Change = /bin/true\n", "", true},  // keys match in their letter case only
      {"on_change = /bin/true\0/bin/rm\n"s, "/bin/true\0/bin/rm"s, false},
  };
  for (const Case& c : cases) {
    // PrintToString shows the line escaped, including the NUL case, which a plain trace would cut
    // short.
    SCOPED_TRACE(testing::PrintToString(c.line));
    const Config config =
        configFromText(std::string(account) + c.line + "[domain<a>]\ndomain = d\nprefix = p\n");
    EXPECT_EQ(config.OnChange, c.program);
    EXPECT_FALSE(config.Empty());
    const Error err = CheckConfig(config);
    // An Error converts to true when it holds a failure, so !err means the config is usable.
    EXPECT_EQ(!err, c.usable);
    if (err) {
      EXPECT_EQ(err.Message().rfind("on_change must be an absolute path, not \"", 0), 0u);
    }
  }
  // In the implicit section or another one it is not read.
  EXPECT_EQ(configFromText("on_change = /bin/true\n" + std::string(account)).OnChange, "");
}

TEST(ConfigEmpty, NeedsTokenAndRecord) {
  EXPECT_TRUE(Config{}.Empty());
  // Config is built from the token and then the records, and each DomainConfig from a domain and a
  // prefix. Either one alone leaves the config Empty().
  EXPECT_TRUE((Config{"1,a", {}}.Empty()));
  EXPECT_TRUE((Config{"", {{"d", "p"}}}.Empty()));
  EXPECT_FALSE((Config{"1,a", {{"d", "p"}}}.Empty()));
}

}  // namespace
}  // namespace tolva
