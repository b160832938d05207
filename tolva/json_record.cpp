#include "tolva/json_record.h"

#include <simdjson.h>

#include <string>

#include "tolva/ascii.h"
#include "tolva/out_of_memory.h"

namespace tolva {

class JsonValue {
 public:
  explicit JsonValue(simdjson::dom::element e) : element(e) {}
  simdjson::dom::element element;
};

namespace {

// The field that takes a member named `key`, or null. `hint` is tried first:
// members mostly come in the order of the table, so the field after the
// previous match usually holds the key exactly, and since the keys are unique
// that exact match is the one a full search finds. It pays on a large
// listing (decode_bench; bench/README.md has the figures).
const jsonwalk::Field* findField(const jsonwalk::Fields& fields, std::string_view key,
                                 size_t hint) {
  if (hint < fields.size() && fields[hint].Key == key) return &fields[hint];
  for (const jsonwalk::Field& field : fields) {
    if (field.Key == key) return &field;
  }
  for (const jsonwalk::Field& field : fields) {
    if (EqualsIgnoringAsciiCase(field.Key, key)) return &field;
  }
  return nullptr;
}

std::string memberSubject(std::string_view key) { return "member \"" + std::string(key) + "\""; }

// Keeps "`subject` is not `wanted`" in `mismatch` unless one is there already.
void note(Error& mismatch, std::string_view subject, std::string_view wanted) {
  if (!mismatch) mismatch = Error::Fail(std::string(subject) + " is not " + std::string(wanted));
}

// Fills `record` from `value`, an object (walked member by member) or null
// (nothing changes). Any other kind is noted as "`subject` is not an object".
void fillRecord(void* record, const jsonwalk::Fields& fields, const simdjson::dom::element& value,
                Error& mismatch, std::string_view subject) {
  if (value.is_null()) return;
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    note(mismatch, subject, "an object");
    return;
  }
  size_t next = 0;
  for (const simdjson::dom::key_value_pair member : object) {
    if (const jsonwalk::Field* field = findField(fields, member.key, next)) {
      next = static_cast<size_t>(field - fields.data()) + 1;
      field->Fill(record, JsonValue(member.value), mismatch);
    }
  }
}

// The root of `body` in `parser`. Unless the body has the padding that the
// parser reads past its end, the parser copies it into a buffer that has. It
// rejects anything but one value amid JSON white space, a byte-order mark
// included. Its buffers reach about
// twelve times the body, so each decode has a parser of its own and gives
// them back when it ends: kept per thread, they stayed with every thread that
// ever walked a large listing (bench/README.md).
Result<simdjson::dom::element> parseBody(simdjson::dom::parser& parser, JsonBody body) {
  simdjson::dom::element root;
  const bool copy = body.Readable - body.Text.size() < simdjson::SIMDJSON_PADDING;
  const simdjson::error_code code =
      parser.parse(body.Text.data(), body.Text.size(), copy).get(root);
  if (code == simdjson::EMPTY) return {{}, Error::Fail("answer holds no JSON value")};
  if (code != simdjson::SUCCESS) {
    // simdjson's messages are fixed texts about the kind of fault and never
    // quote the input.
    return {{},
            Error::Fail(std::string("answer is not valid JSON: ") + simdjson::error_message(code))};
  }
  return {root, {}};
}

}  // namespace

namespace jsonwalk {

void FillText(std::string& text, std::string_view key, const JsonValue& value, Error& mismatch) {
  std::string_view got;
  if (value.element.get(got) == simdjson::SUCCESS) {
    text.assign(got);
  } else if (!value.element.is_null()) {
    note(mismatch, memberSubject(key), "a string");
  }
}

void FillObject(void* record, const Fields& fields, std::string_view key, const JsonValue& value,
                Error& mismatch) {
  fillRecord(record, fields, value.element, mismatch, memberSubject(key));
}

void FillArray(const std::function<void(size_t items)>& clear, const std::function<void*()>& append,
               const Fields& fields, size_t maxItems, std::string_view key, const JsonValue& value,
               Error& mismatch) {
  if (value.element.is_null()) return;
  simdjson::dom::array array;
  if (value.element.get(array) != simdjson::SUCCESS) {
    note(mismatch, memberSubject(key), "an array");
    return;
  }
  // The parser's count stops at 2^24 - 1, which is still past any limit here.
  if (array.size() > maxItems) {
    note(mismatch, memberSubject(key),
         "an array of at most " + std::to_string(maxItems) + " items");
    return;
  }
  const std::string itemSubject = "an item of \"" + std::string(key) + "\"";
  clear(array.size());
  for (const simdjson::dom::element item : array) {
    fillRecord(append(), fields, item, mismatch, itemSubject);
  }
}

Error Decode(JsonBody body, const Fields& fields, void* record) {
  return OutOfMemoryAsError([&]() -> Error {
    // One parser per decode: what it takes goes back when the decode ends.
    simdjson::dom::parser parser;
    Result<simdjson::dom::element> root = parseBody(parser, body);
    if (root.Err) return std::move(root.Err);
    Error mismatch;
    fillRecord(record, fields, root.Value, mismatch, "answer");
    return mismatch;
  });
}

}  // namespace jsonwalk
}  // namespace tolva
