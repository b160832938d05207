// tolva/json_record.h: fills plain records from JSON answers by declared keys,
// on simdjson's DOM parser.
// Each record type declares its fields once, as a table of JSON key and member
// (JsonText, JsonObject, JsonArray). DecodeJson parses and validates the whole
// body first, then walks each object's members in order: a member fills the
// field whose key equals its own exactly, failing that the first field whose key
// equals it without regard to ASCII letter case; members matching no field are
// skipped whatever they hold. A string fills a text field with its escapes
// decoded; null leaves any field as it was; a value of another kind is a
// mismatch. The walk goes on past a mismatch and the first one becomes the
// error. Error texts name the declared key and the kind wanted, never anything
// taken from the body.
//
// Because the parser validates the whole body, a body holding invalid UTF-8, an
// unpaired surrogate escape, an integer outside the 64-bit ranges, a number
// beyond the range of a double, or nesting deeper than 1024 fails to decode even
// when the offending value sits in a member that would be skipped.
//
// Field tables are immutable once built and may be shared by any number of
// threads; the keys of one table are unique. DecodeJson parses with a parser
// kept per thread, so its buffers (several times the size of the largest body
// that thread decoded) are reused rather than allocated and faulted in afresh on
// every answer; calls are safe from any thread.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolva/ascii.h"
#include "tolva/error.h"

namespace tolva {

// The first value of the wrong kind that a decoding met.
class JsonMismatch {
 public:
  // Keeps "`subject` is not `wanted`" unless an earlier mismatch was noted.
  void Note(std::string_view subject, std::string_view wanted);
  explicit operator bool() const { return !first.empty(); }  // true: one was noted
  const std::string& Text() const { return first; }

 private:
  std::string first;
};

// One declared field of a record of type T: its JSON key and how a member's
// value fills it.
template <typename T>
struct JsonField {
  std::string_view Key;
  std::function<void(T& record, const simdjson::dom::element& value, JsonMismatch& mismatch)> Fill;
};

template <typename T>
using JsonFields = std::vector<JsonField<T>>;

// The field that takes a member named `key`, or null when none does. `hint`
// is the index to try first: members mostly come in the order of the table,
// so the field after the previous match usually holds the key exactly, and
// since the keys are unique that exact match is the one a full search finds.
template <typename T>
const JsonField<T>* FindJsonField(const JsonFields<T>& fields, std::string_view key,
                                  size_t hint = 0) {
  if (hint < fields.size() && fields[hint].Key == key) return &fields[hint];
  for (const JsonField<T>& field : fields) {
    if (field.Key == key) return &field;
  }
  for (const JsonField<T>& field : fields) {
    if (EqualsIgnoringAsciiCase(field.Key, key)) return &field;
  }
  return nullptr;
}

// Fills `record` from `value`, an object (walked member by member) or null
// (nothing changes). Any other kind is noted as "`subject` is not an object".
template <typename T>
void FillJsonRecord(const simdjson::dom::element& value, const JsonFields<T>& fields, T& record,
                    JsonMismatch& mismatch, std::string_view subject) {
  if (value.is_null()) return;
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    mismatch.Note(subject, "an object");
    return;
  }
  size_t next = 0;
  for (const simdjson::dom::key_value_pair member : object) {
    if (const JsonField<T>* field = FindJsonField(fields, member.key, next)) {
      next = static_cast<size_t>(field - fields.data()) + 1;
      field->Fill(record, member.value, mismatch);
    }
  }
}

// A text field: a JSON string, escapes decoded.
template <typename T>
JsonField<T> JsonText(std::string_view key, std::string T::*member) {
  return {key, [key, member](T& record, const simdjson::dom::element& value, JsonMismatch& m) {
            std::string_view text;
            if (value.get(text) == simdjson::SUCCESS) {
              (record.*member).assign(text);
            } else if (!value.is_null()) {
              m.Note("member \"" + std::string(key) + "\"", "a string");
            }
          }};
}

// A nested record, filled from an object by `fields`. A repeated member fills
// the same record again.
template <typename T, typename U>
JsonField<T> JsonObject(std::string_view key, U T::*member, const JsonFields<U>& fields) {
  return {key,
          [key, member, &fields](T& record, const simdjson::dom::element& value, JsonMismatch& m) {
            FillJsonRecord(value, fields, record.*member, m, "member \"" + std::string(key) + "\"");
          }};
}

// A list of records, from an array of objects, each filled by `fields` into a
// fresh record; a null item gives an all-empty record. A repeated member
// replaces the list. An array of more than `maxItems` items is a mismatch,
// noted before any record is made, so that a small answer cannot become a
// list of millions.
template <typename T, typename U>
JsonField<T> JsonArray(std::string_view key, std::vector<U> T::*member, const JsonFields<U>& fields,
                       size_t maxItems = SIZE_MAX) {
  return {key, [key, member, &fields, maxItems](T& record, const simdjson::dom::element& value,
                                                JsonMismatch& m) {
            if (value.is_null()) return;
            simdjson::dom::array array;
            if (value.get(array) != simdjson::SUCCESS) {
              m.Note("member \"" + std::string(key) + "\"", "an array");
              return;
            }
            // The parser's count stops at 2^24 - 1, which is still past any limit here.
            if (array.size() > maxItems) {
              m.Note("member \"" + std::string(key) + "\"",
                     "an array of at most " + std::to_string(maxItems) + " items");
              return;
            }
            const std::string itemSubject = "an item of \"" + std::string(key) + "\"";
            std::vector<U>& list = record.*member;
            list.clear();
            list.reserve(array.size());
            for (const simdjson::dom::element item : array) {
              FillJsonRecord(item, fields, list.emplace_back(), m, itemSubject);
            }
          }};
}

// Parses `body`, which must be exactly one JSON value with nothing but JSON
// white space (space, tab, line feed, carriage return) around it. The root
// lives in `parser`, and so does the copy of the body that the parser reads
// (with the padding it needs), so a kept parser allocates nothing for a body no
// larger than an earlier one. Fails on an empty body and on anything the
// parser rejects.
Result<simdjson::dom::element> ParseJsonBody(simdjson::dom::parser& parser, std::string_view body);

// This thread's parser for DecodeJson. Each parse replaces the document of the
// one before, so a decoding must be done with the root before the next starts.
simdjson::dom::parser& ThreadJsonParser();

// Gives back this thread's parser buffers when they are larger than a real
// answer needs, so that one huge answer is not paid for as long as the thread
// lives.
void ShrinkThreadJsonParser();

// A new T filled from `body` by `fields`; the body must be an object or null.
// Fails with the parser's verdict, with the first mismatch, in which case
// whatever was read is dropped, or with "out of memory". Never throws.
template <typename T>
Result<T> DecodeJson(std::string_view body, const JsonFields<T>& fields) {
  Result<T> decoded;
  try {
    Result<simdjson::dom::element> root = ParseJsonBody(ThreadJsonParser(), body);
    if (root.Err) {
      decoded.Err = std::move(root.Err);
    } else {
      JsonMismatch mismatch;
      FillJsonRecord(root.Value, fields, decoded.Value, mismatch, "answer");
      if (mismatch) decoded = {{}, Error::Fail(mismatch.Text())};
    }
  } catch (const std::bad_alloc&) {
    decoded = {{}, Error::Fail("out of memory")};
  }
  ShrinkThreadJsonParser();
  return decoded;
}

}  // namespace tolva
