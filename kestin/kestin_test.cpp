#include "kestin/kestin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestin {
namespace {

using Names = std::vector<std::string>;

// Everything a document holds, read through its public lookups, as one text:
// "name{key=value|key=value}" per section, in order, with values in quotes.
std::string dump(const Kestin& doc) {
  std::string out;
  for (const std::string& name : doc.GetNames("")) {
    out += name + "{";
    const Names keys = doc.GetNameKeys(name, "");
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += "|";
      out += keys[i] + "=\"" + doc.GetString(name, keys[i]) + "\"";
    }
    out += "}";
  }
  return out;
}

Kestin fromText(std::string_view text) {
  Kestin doc;
  const std::error_code err = doc.SetData(text);
  EXPECT_FALSE(err) << err.message();
  return doc;
}

TEST(Kestin, ParsesSectionsAndPairs) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "BuiltCommon{}"},
      {"[s]\nk=v", "BuiltCommon{}s{k=\"v\"}"},
      // The byte-order mark is not white space: it spoils the first line.
      {"\xEF\xBB\xBF[common]\nid = 1", "BuiltCommon{id=\"1\"}"},
      {"\xEF\xBB\xBFid = 1", "BuiltCommon{\xEF\xBB\xBFid=\"1\"}"},
      // Line ends: CR LF reads like LF; a lone CR stays inside the line.
      {"[s]\r\nk = v\r\nq = 'x'\r\n", "BuiltCommon{}s{k=\"v\"|q=\"x\"}"},
      {"a = b\rc = d", "BuiltCommon{a=\"b\rc = d\"}"},
      // Tabs and wide spaces trim at the ends but never separate.
      {"k\tv\nk\t=\tv\n[\ts\t]\n\tx = y\t", "BuiltCommon{k=\"v\"}s{x=\"y\"}"},
      {"k\xE3\x80\x80v\n\xE3\x80\x80k = v\xE3\x80\x80", "BuiltCommon{k=\"v\"}"},
      {"k\xC2\xA0v\n\xC2\xA0k\xC2\xA0=\xC2\xA0v\xC2\xA0", "BuiltCommon{k=\"v\"}"},
      {"k = \xA0v\xA0", "BuiltCommon{k=\"\xA0v\xA0\"}"},  // a lone A0 byte is not UTF-8
      {"\xFF\xFE = \x80", "BuiltCommon{\xFF\xFE=\"\x80\"}"},
      // Separators.
      {"key value\na b = c\nx = y = z\np  q r",
       "BuiltCommon{key=\"value\"|a b=\"c\"|x=\"y = z\"|p=\"q r\"}"},
      {"=vv\n = v\nnosep", "BuiltCommon{}"},
      // Comments are whole lines only.
      {"#k=v\n;k=v\n   # k = v\nk = v ; x\nj = v # x", "BuiltCommon{k=\"v ; x\"|j=\"v # x\"}"},
      // Headers.
      {"[s]\n[ ]\nk=v", "BuiltCommon{}s{k=\"v\"}"},
      {"[]\nk=v", "BuiltCommon{k=\"v\"}"},
      {"[ common ]\nk=v", "BuiltCommon{}common{k=\"v\"}"},
      {"[s]\n[t] ; note", "BuiltCommon{}s{[t]=\"; note\"}"},
      {"[Common]\na=1\n[common]\na=2", "BuiltCommon{}Common{a=\"1\"}common{a=\"2\"}"},
      {"[s]\nx=1\n[BuiltCommon]\nk=v", "BuiltCommon{k=\"v\"}s{x=\"1\"}"},
      // Duplicates: the first value wins and keeps its place.
      {"[s]\na=1\n[t]\nb=2\n[s]\na=3\nc=4", "BuiltCommon{}s{a=\"1\"|c=\"4\"}t{b=\"2\"}"},
      {"a=1\nb=2\na=3", "BuiltCommon{a=\"1\"|b=\"2\"}"},
      // Lines under 3 bytes are skipped; the count is in bytes.
      {"a=\nb =\ncd=\ne=f", "BuiltCommon{b=\"\"|cd=\"\"|e=\"f\"}"},
      {"\xC3\xA9=", "BuiltCommon{\xC3\xA9=\"\"}"},
      // Quotes: one matching pair comes off, nothing else.
      {"a = \"\nb = ''\nc = \"x'\nd = \" x \"\ne = \"x\"y\"\nf = `v`",
       "BuiltCommon{a=\"\"\"|b=\"\"|c=\"\"x'\"|d=\" x \"|e=\"x\"y\"|f=\"v\"}"},
      {"a = \"\\n\"", "BuiltCommon{a=\"\\n\"}"},  // no escape sequences
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(dump(fromText(c.in)), c.want);
  }
}

TEST(Kestin, GetStringTakesEmptySectionAsImplicit) {
  const Kestin doc = fromText("k = v\ne =\n[s]\nk = w");
  EXPECT_EQ(doc.GetString("", "k"), "v");
  EXPECT_EQ(doc.GetString("BuiltCommon", "k"), "v");
  EXPECT_EQ(doc.GetString("s", "k"), "w");
  EXPECT_EQ(doc.GetString("", "e"), "");
  EXPECT_EQ(doc.GetString("s", "missing"), "");
  EXPECT_EQ(doc.GetString("S", "k"), "");
  EXPECT_EQ(doc.GetString("missing", "k"), "");
}

TEST(Kestin, GetNamesMatchesAnywhereAndCaseSensitive) {
  const Kestin doc = fromText(
      "[domain<a>]\n[domain<>]\n[Domain<a>]\n[domain<a>b>]\n[x domain<q>]\n[\xE5\x9F\x9F<b>]");
  struct Case {
    std::string_view pattern;
    Names want;
  };
  const Case cases[] = {
      {"",
       {"BuiltCommon", "domain<a>", "domain<>", "Domain<a>", "domain<a>b>", "x domain<q>",
        "\xE5\x9F\x9F<b>"}},
      {"^domain<.+>$", {"domain<a>", "domain<a>b>"}},
      {"domain<.+?>", {"domain<a>", "domain<a>b>", "x domain<q>"}},
      {"^\\pL<.>$", {"\xE5\x9F\x9F<b>"}},  // a letter is a whole UTF-8 character
      {"^DOMAIN", {}},
      {"\\s", {"x domain<q>"}},
      {"(", {}},
      {"[", {}},
      {"\xFF", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.pattern)));
    EXPECT_EQ(doc.GetNames(c.pattern), c.want);
  }
}

TEST(Kestin, GetNameKeysListsKeysInFirstSeenOrder) {
  const Kestin doc = fromText("top = 1\n[s]\ntoken = t\nid = 1\nidx = 2\nid = 3\n[empty]");
  struct Case {
    std::string_view section, pattern;
    Names want;
  };
  const Case cases[] = {
      {"s", "", {"token", "id", "idx"}},
      {"s", "^id", {"id", "idx"}},
      {"s", "^id$", {"id"}},
      {"s", "(", {}},
      {"", "", {"top"}},
      {"BuiltCommon", "o", {"top"}},
      {"empty", "", {}},
      {"missing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " / " + std::string(c.pattern));
    EXPECT_EQ(doc.GetNameKeys(c.section, c.pattern), c.want);
  }
}

TEST(Kestin, RendersHeadersWithEmptyLineBetween) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"k = v\n[s]\nx =", "k = v\n\n[s]\nx = "},
      {"", ""},
      {"[a]\n[b]\nk=v\n[c]", "[a]\n\n[b]\nk = v\n\n[c]"},
      {"[a]\nk=v\n[BuiltCommon]\nj=w", "j = w\n\n[a]\nk = v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(fromText(c.in).String(), c.want);
  }
  EXPECT_EQ(Kestin().String(), "");
}

TEST(Kestin, RenderingQuotesValuesThatWouldNotReadBack) {
  struct Case {
    std::string_view in;     // one pair
    std::string_view value;  // the value it stores
    std::string_view want;   // how it renders
    std::string_view back;   // the value that the rendering reads back as
  };
  const Case cases[] = {
      {"k = \" a\"", " a", "k = \" a\"", " a"},
      {"k = \"a \"", "a ", "k = \"a \"", "a "},
      {"k = \"\t\"", "\t", "k = \"\t\"", "\t"},
      {"k = \"\r\f\"", "\r\f", "k = \"\r\f\"", "\r\f"},
      {"k = `\"q\"`", "\"q\"", "k = `\"q\"`", "\"q\""},
      {"k = \"'q'\"", "'q'", "k = \"'q'\"", "'q'"},
      {"k = \"`q`\"", "`q`", "k = \"`q`\"", "`q`"},
      {"k = \" \"a\"\"", " \"a\"", "k = \" \"a\"\"", " \"a\""},
      {"k = \"", "\"", "k = \"", "\""},
      {"k = \"x'", "\"x'", "k = \"x'", "\"x'"},
      {"k = ''", "", "k = ", ""},
      {"k = a\"b", "a\"b", "k = a\"b", "a\"b"},
      // Other white space is not quoted, so it is lost on reading back.
      {"k = \"\vx\"", "\vx", "k = \vx", "x"},
      {"k = \"\xE3\x80\x80x\"", "\xE3\x80\x80x", "k = \xE3\x80\x80x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    const Kestin doc = fromText(c.in);
    EXPECT_EQ(doc.GetString("", "k"), c.value);
    const std::string rendered = doc.String();
    EXPECT_EQ(rendered, c.want);
    EXPECT_EQ(fromText(rendered).GetString("", "k"), c.back);
  }
}

TEST(Kestin, RenderingReadsBackToTheSameDocument) {
  const std::string_view in =
      "top = 1\n[a]\nk = ' v '\nq = \"'x'\"\nm = `\"y\"`\ne =\n[b]\n[c d]\nx y = z = w";
  const Kestin doc = fromText(in);
  const Kestin again = fromText(doc.String());
  EXPECT_EQ(dump(again), dump(doc));
  EXPECT_EQ(again.String(), doc.String());
}

using testsupport::TempDir;

TEST(KestinLoadFile, ReadsLikeSetData) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string_view text = "\xC2\xA0\n  k = v \r\n[s]\r\nx = \"1\"\r\n\n\t";
  Kestin loaded;
  EXPECT_FALSE(loaded.LoadFile(dir.Write("a.ini", text)));
  EXPECT_EQ(dump(loaded), "BuiltCommon{k=\"v\"}s{x=\"1\"}");
  EXPECT_EQ(dump(loaded), dump(fromText(text)));
}

TEST(KestinLoadFile, SecondLoadReplaces) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  Kestin doc;
  ASSERT_FALSE(doc.LoadFile(dir.Write("a.ini", "a = 1\n[s]\nb = 2")));
  ASSERT_FALSE(doc.LoadFile(dir.Write("b.ini", "c = 3\n[t]")));
  EXPECT_EQ(dump(doc), "BuiltCommon{c=\"3\"}t{}");
}

TEST(KestinLoadFile, FailureLeavesDocumentAsItWas) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    std::string path;
    std::errc want;
  };
  const Case cases[] = {
      {dir.path + "/missing.ini", std::errc::no_such_file_or_directory},
      {dir.path, std::errc::is_a_directory},
      {dir.path + "/missing/a.ini", std::errc::no_such_file_or_directory},
      {std::string("a\0b", 3), std::errc::invalid_argument},
      {"/dev/zero", std::errc::invalid_argument},       // would never end
      {dir.Fifo("pipe"), std::errc::invalid_argument},  // would block with no writer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Kestin fresh;
    EXPECT_EQ(fresh.LoadFile(c.path), c.want);
    EXPECT_EQ(fresh.GetNames(""), Names{});
    Kestin loaded = fromText("k = v\n[s]");
    EXPECT_EQ(loaded.LoadFile(c.path), c.want);
    EXPECT_EQ(dump(loaded), "BuiltCommon{k=\"v\"}s{}");
  }
}

TEST(KestinLoadFile, UnreadableFileFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.Write("secret.ini", "k = v");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  Kestin doc = fromText("a = b");
  EXPECT_EQ(doc.LoadFile(file), std::errc::permission_denied);
  EXPECT_EQ(dump(doc), "BuiltCommon{a=\"b\"}");
}

// What this process has read from files and sockets so far; -1 where the
// kernel does not say.
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// The CPU time this thread has used, which a loaded machine does not stretch
// as it does the wall clock.
std::chrono::nanoseconds threadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(KestinLoadFile, ReadsNoMoreThanTheCap) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.Write("big.ini", "k = v\n");
  struct Case {
    std::string path;
    off_t size;  // of `path` made sparse, or -1 to take it as it is
    bool loads;
  };
  const Case cases[] = {
      {file, off_t{MaxDataBytes}, true},
      {file, off_t{MaxDataBytes} + 1, false},
      // Its size says 0, and it reads on for as long as the address space.
      {"/proc/self/pagemap", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    if (c.size >= 0) {
      ASSERT_EQ(::truncate(c.path.c_str(), c.size), 0);  // sparse: no disk taken
    }
    Kestin doc = fromText("a = b");
    const long long readBefore = bytesRead();
    const auto start = threadCpuTime();
    const std::error_code err = doc.LoadFile(c.path);
    const auto took = threadCpuTime() - start;
    if (c.loads) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err, std::errc::file_too_large);
    }
    // What it read and worked: at most the cap, whatever the file says, and
    // none of one that its size puts past the cap; the margin holds the block
    // that passes the cap. The work in CPU time, which load does not stretch.
    if (readBefore >= 0) {
      const long long most =
          c.size > off_t{MaxDataBytes} ? 0 : static_cast<long long>(MaxDataBytes);
      EXPECT_LT(bytesRead() - readBefore, most + (1 << 20));
    }
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(dump(doc), c.loads ? "BuiltCommon{k=\"v\"}" : "BuiltCommon{a=\"b\"}");
  }
}

TEST(KestinSetData, RefusesWhatLoadFileWouldAndKeepsTheDocument) {
  Kestin doc = fromText("a = b");
  std::string text = "k = v\n";
  text.resize(MaxDataBytes + 1);
  EXPECT_EQ(doc.SetData(text), std::errc::file_too_large);
  EXPECT_EQ(dump(doc), "BuiltCommon{a=\"b\"}");
  text.pop_back();
  EXPECT_FALSE(doc.SetData(text));
  EXPECT_EQ(dump(doc), "BuiltCommon{k=\"v\"}");
}

TEST(KestinLoadFile, FileBeyondTheAddressSpaceFailsAtOnce) {
  if (sizeof(size_t) > 4) GTEST_SKIP() << "a 64-bit size holds any file's";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = dir.Write("huge.ini", "k = v\n");
  const off_t sizes[] = {
      off_t{3} << 30,        // 3 GiB: more than a string can hold
      (off_t{1} << 32) + 6,  // wraps to 6 in a 32-bit size_t
  };
  for (const off_t size : sizes) {
    SCOPED_TRACE(size);
    ASSERT_EQ(::truncate(file.c_str(), size), 0);  // sparse: no disk taken
    Kestin doc = fromText("a = b");
    const long long readBefore = bytesRead();
    EXPECT_EQ(doc.LoadFile(file), std::errc::not_enough_memory);
    // At once: from its size, before reading any of it.
    if (readBefore >= 0) {
      EXPECT_LT(bytesRead() - readBefore, 1 << 20);
    }
    EXPECT_EQ(dump(doc), "BuiltCommon{a=\"b\"}");
  }
}

}  // namespace
}  // namespace kestin
