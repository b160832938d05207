#include "tolva/json_record.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tolva {
namespace {

struct Item {
  std::string A, B;
  bool operator==(const Item&) const = default;
};
struct Doc {
  std::string Id, UpperId, Name;
  Item One;
  std::vector<Item> Many;
  bool operator==(const Doc&) const = default;
};
void PrintTo(const Item& i, std::ostream* os) {
  *os << "{" << testing::PrintToString(i.A) << ", " << testing::PrintToString(i.B) << "}";
}
void PrintTo(const Doc& d, std::ostream* os) {
  *os << "{" << testing::PrintToString(d.Id) << ", " << testing::PrintToString(d.UpperId) << ", "
      << testing::PrintToString(d.Name) << ", " << testing::PrintToString(d.One) << ", "
      << testing::PrintToString(d.Many) << "}";
}

const JsonFields<Item>& itemFields() {
  static const JsonFields<Item> fields = {JsonText("a", &Item::A), JsonText("b", &Item::B)};
  return fields;
}

// "id" and "ID" both declared, so a key in other letter case shows which one
// wins: the exact one, else the first in the table.
const JsonFields<Doc>& docFields() {
  static const JsonFields<Doc> fields = {
      JsonText("id", &Doc::Id),
      JsonText("ID", &Doc::UpperId),
      JsonText("name", &Doc::Name),
      JsonObject("one", &Doc::One, itemFields()),
      JsonArray("many", &Doc::Many, itemFields()),
  };
  return fields;
}

TEST(JsonDecode, FillsDeclaredFields) {
  struct Case {
    const char* name;
    std::string body;
    Doc want;
  };
  const Case cases[] = {
      {"exact keys", R"({"id":"1","ID":"2","name":"n"})", {"1", "2", "n", {}, {}}},
      {"exact key wins over an earlier folded one", R"({"ID":"2"})", {"", "2", "", {}, {}}},
      {"folded key takes the first declared field",
       R"({"Id":"1","iD":"3"})",
       {"3", "", "", {}, {}}},
      {"key in capitals", R"({"NAME":"n"})", {"", "", "n", {}, {}}},
      {"keys with escapes match decoded", R"({"n\u0061me":"n"})", {"", "", "n", {}, {}}},
      {"unknown members skipped whatever they hold",
       R"({"x":{"id":5,"a":[1]},"y":[{"name":true}],"z":null,"w":1.5,"v":false,"name":"n"})",
       {"", "", "n", {}, {}}},
      {"escapes decoded",
       R"({"name":"\u0041\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       {"", "", "A\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80", {}, {}}},
      {"escaped NUL kept", R"({"name":"a\u0000b"})", {"", "", std::string("a\0b", 3), {}, {}}},
      {"later member overrides", R"({"name":"a","NAME":"b"})", {"", "", "b", {}, {}}},
      {"null leaves the field as it was",
       R"({"name":"a","name":null,"id":null})",
       {"", "", "a", {}, {}}},
      {"nested object", R"({"one":{"a":"x","B":"y","c":[]}})", {"", "", "", {"x", "y"}, {}}},
      {"repeated object fills the same record",
       R"({"one":{"a":"x"},"one":{"b":"y"}})",
       {"", "", "", {"x", "y"}, {}}},
      {"null object and array stay empty", R"({"one":null,"many":null})", {}},
      {"array of objects in order, null item empty",
       R"({"many":[{"a":"1"},null,{"b":"2"}]})",
       {"", "", "", {}, {{"1", ""}, {"", ""}, {"", "2"}}}},
      {"repeated array replaces the list",
       R"({"many":[{"a":"1"}],"many":[{"a":"2"}]})",
       {"", "", "", {}, {{"2", ""}}}},
      {"empty object", "{}", {}},
      {"null body decodes as empty", "null", {}},
      {"white space around", " \t\r\n{\"name\":\"n\"}\n ", {"", "", "n", {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Doc> got = DecodeJson(c.body, docFields());
    ASSERT_FALSE(got.Err) << got.Err.Message();
    EXPECT_EQ(got.Value, c.want);
  }
}

TEST(JsonDecode, WrongKindFailsWithTheFirstMismatch) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"id":1})", "member \"id\" is not a string"},
      {R"({"Name":true})", "member \"name\" is not a string"},  // the declared key, not the body's
      {R"({"name":{}})", "member \"name\" is not a string"},
      {R"({"name":[]})", "member \"name\" is not a string"},
      {R"({"one":"x"})", "member \"one\" is not an object"},
      {R"({"one":{"a":0}})", "member \"a\" is not a string"},
      {R"({"many":{}})", "member \"many\" is not an array"},
      {R"({"many":[{"a":"1"},"secret"]})", "an item of \"many\" is not an object"},
      {R"({"many":[[]]})", "an item of \"many\" is not an object"},
      // The walk goes on, but only the first mismatch is told.
      {R"({"id":false,"name":"n","many":7,"one":[]})", "member \"id\" is not a string"},
      {R"("secret")", "answer is not an object"},
      {R"([{"id":"1"}])", "answer is not an object"},
      {"42", "answer is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Doc> got = DecodeJson(c.body, docFields());
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.Message(), c.want);
    EXPECT_EQ(got.Value, Doc{});  // whatever was read is dropped
  }
}

// The parser validates the whole body before anything is filled, so these
// fail also when the offending value sits in a member that would be skipped.
TEST(JsonDecode, MalformedBodiesFailBeforeFilling) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"trailing garbage", R"({"name":"n"} x)"},
      {"two values", "{}{}"},
      {"unclosed object", R"({"name":"n")"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"form feed is not JSON white space", "\f{}"},
      {"trailing comma", R"({"name":"n",})"},
      {"single quotes", "{'name':'n'}"},
      {"raw control character in a string", "{\"name\":\"a\tb\"}"},
      {"raw NUL in a string", std::string("{\"name\":\"a\0b\"}", 14)},
      {"invalid UTF-8", "{\"x\":\"\xFF\",\"name\":\"n\"}"},
      {"overlong UTF-8", "{\"x\":\"\xC0\xAF\"}"},
      {"unpaired high surrogate", R"({"x":"\ud800"})"},
      {"unpaired low surrogate", R"({"x":"\udc00"})"},
      {"number beyond double range", R"({"x":1e400})"},
      {"integer beyond 64 bits", R"({"x":18446744073709551616})"},
      {"integer below the signed 64-bit range", R"({"x":-9223372036854775809})"},
      {"nesting deeper than 1024", std::string(1025, '[') + std::string(1025, ']')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Doc> got = DecodeJson(c.body, docFields());
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.Message().rfind("answer is not valid JSON: ", 0), 0u) << got.Err.Message();
    EXPECT_EQ(got.Err.Message().find("name"), std::string::npos);
  }
  for (const std::string body : {"", " ", "\r\n\t "}) {
    Result<Doc> got = DecodeJson(body, docFields());
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.Message(), "answer holds no JSON value");
  }
}

TEST(JsonDecode, AcceptsNumbersTheParserCanHold) {
  // Skipped members with numbers at the edges of the parser's range.
  const std::string body =
      R"({"a":18446744073709551615,"b":-9223372036854775808,"c":1e308,"d":1e-400,)"
      R"("e":18446744073709551616.0,"f":-0,"name":"n"})";
  Result<Doc> got = DecodeJson(body, docFields());
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Value.Name, "n");
}

TEST(JsonDecode, ABodyReadInPlaceEndsAtItsSize) {
  // Past the end of each body, in the string's spare capacity, lie bytes that
  // would complete or change it if the parser took them for part of it.
  struct Case {
    std::string_view body;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"id":"abc)", false},
      {R"({"id":"abc"})", true},
      {R"({"id":"abc","n":1)", false},
      {R"({"name":"n","n":12)", false},
      {"null", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    std::string body(c.body);
    body.append(R"(3"}, "many":[{"a":"x"}]})");
    body.append(4096, ' ');
    body.resize(c.body.size());  // the bytes stay in the buffer, past the end
    const Result<Doc> inPlace = DecodeJson(body, docFields());
    const Result<Doc> copied = DecodeJson(std::string_view(body), docFields());
    EXPECT_EQ(!inPlace.Err, c.decodes) << inPlace.Err.Message();
    EXPECT_EQ(inPlace.Err.Message(), copied.Err.Message());
    EXPECT_EQ(inPlace.Value, copied.Value);
  }
}

// What the allocator has handed out and not yet taken back, in bytes.
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(JsonDecode, GivesBackWhatTheParserTookWhenTheDecodeEnds) {
  {
    // The sanitizers' allocators keep their own books.
    const size_t before = heapInUse();
    static void* volatile probe;  // volatile, so that the compiler keeps the call
    probe = std::malloc(1 << 20);
    const bool counted = heapInUse() >= before + (1 << 20);
    std::free(probe);
    if (!counted) GTEST_SKIP() << "this allocator does not report through mallinfo2";
  }
  // About as large as a listing of a few thousand records: the parser's
  // buffers for it come to several megabytes.
  std::string body = R"({"many":[)";
  for (int i = 0; i < 20000; ++i) {
    body += (i > 0 ? "," : "") + std::string(R"({"a":"0123456789abcdef0123","b":"x"})");
  }
  body += "]}";
  const size_t before = heapInUse();
  for (int round = 0; round < 2; ++round) {
    const Result<Doc> got = DecodeJson(body, docFields());
    ASSERT_FALSE(got.Err) << got.Err.Message();
    ASSERT_EQ(got.Value.Many.size(), 20000u);
  }
  // The thread goes on living, as the ticker's do between cycles.
  EXPECT_LE(heapInUse(), before + 64 * 1024);
}

TEST(JsonRecordConcurrent, ThreadsShareTheFieldTables) {
  constexpr int threads = 8, rounds = 200;
  std::vector<std::thread> workers;
  std::vector<int> good(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &good] {
      const std::string id = std::to_string(t);
      const std::string body = R"({"Id":")" + id + R"(","many":[{"a":"x"},{"b":"y"}]})";
      for (int i = 0; i < rounds; ++i) {
        Result<Doc> got = DecodeJson(body, docFields());
        if (!got.Err && got.Value.Id == id && got.Value.Many.size() == 2) ++good[t];
        Result<Doc> bad = DecodeJson(R"({"one":1})", docFields());
        if (!bad.Err) --good[t];
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(good[t], rounds) << "thread " << t;
}

}  // namespace
}  // namespace tolva
