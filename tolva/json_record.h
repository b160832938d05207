// tolva/json_record.h: fills plain records from JSON answers by declared keys.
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
// threads; the keys of one table are unique. DecodeJson is safe from any
// thread. The parser and the walk live in json_record.cpp; what is here only
// ties a table's entries to the members of its record type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/error.h"

namespace tolva {

class JsonValue;  // one value of a parsed body

// The walk, for the few templates below. A mismatch is kept in an Error: the
// first one noted stays.
namespace jsonwalk {

// One declared field of some record type: its JSON key, and how a member's
// value fills it in a record of that type.
struct Field {
  std::string_view Key;
  std::function<void(void* record, const JsonValue& value, Error& mismatch)> Fill;
};
using Fields = std::vector<Field>;

}  // namespace jsonwalk

// A field of a record of type T, as JsonText, JsonObject and JsonArray make it.
template <typename T>
struct JsonField {
  jsonwalk::Field Entry;
};

// The fields of a record of type T, in declaration order.
template <typename T>
class JsonFields {
 public:
  JsonFields(std::initializer_list<JsonField<T>> fields) {
    for (const JsonField<T>& field : fields) table.push_back(field.Entry);
  }
  const jsonwalk::Fields& Table() const { return table; }

 private:
  jsonwalk::Fields table;
};

// A body to decode. The parser reads a few dozen bytes past a body's end; a
// std::string's spare capacity, which an answer read into a growing buffer
// nearly always has, lets it parse the body where it lies. Any other text it
// copies first, which for a listing is another megabyte at the peak.
struct JsonBody {
  JsonBody(const std::string& text) : Text(text), Readable(text.capacity()) {}
  JsonBody(std::string_view text) : Text(text), Readable(text.size()) {}
  JsonBody(const char* text) : JsonBody(std::string_view(text)) {}
  std::string_view Text;
  size_t Readable;  // the bytes from Text.data() on that may be read; at least its size
};

namespace jsonwalk {

void FillText(std::string& text, std::string_view key, const JsonValue& value, Error& mismatch);
void FillObject(void* record, const Fields& fields, std::string_view key, const JsonValue& value,
                Error& mismatch);
// The list that an array fills: `clear` empties it and makes room for the
// items, `append` adds a fresh, empty record at its end.
void FillArray(const std::function<void(size_t items)>& clear, const std::function<void*()>& append,
               const Fields& fields, size_t maxItems, std::string_view key, const JsonValue& value,
               Error& mismatch);

// Parses `body` and fills `record` by `fields`; the error of the parser, of the
// first mismatch, or "out of memory". Never throws.
Error Decode(JsonBody body, const Fields& fields, void* record);

}  // namespace jsonwalk

// A text field: a JSON string, escapes decoded.
template <typename T>
JsonField<T> JsonText(std::string_view key, std::string T::*member) {
  return {{key, [key, member](void* record, const JsonValue& value, Error& mismatch) {
             jsonwalk::FillText(static_cast<T*>(record)->*member, key, value, mismatch);
           }}};
}

// A nested record, filled from an object by `fields`. A repeated member fills
// the same record again.
template <typename T, typename U>
JsonField<T> JsonObject(std::string_view key, U T::*member, const JsonFields<U>& fields) {
  const jsonwalk::Fields* table = &fields.Table();
  return {{key, [key, member, table](void* record, const JsonValue& value, Error& mismatch) {
             jsonwalk::FillObject(&(static_cast<T*>(record)->*member), *table, key, value,
                                  mismatch);
           }}};
}

// A list of records, from an array of objects, each filled by `fields` into a
// fresh record; a null item gives an all-empty record. A repeated member
// replaces the list. An array of more than `maxItems` items is a mismatch,
// noted before any record is made, so that a small answer cannot become a
// list of millions.
template <typename T, typename U>
JsonField<T> JsonArray(std::string_view key, std::vector<U> T::*member, const JsonFields<U>& fields,
                       size_t maxItems = SIZE_MAX) {
  const jsonwalk::Fields* table = &fields.Table();
  return {
      {key, [key, member, table, maxItems](void* record, const JsonValue& value, Error& mismatch) {
         std::vector<U>& list = static_cast<T*>(record)->*member;
         jsonwalk::FillArray(
             [&list](size_t items) {
               list.clear();
               list.reserve(items);
             },
             [&list] { return static_cast<void*>(&list.emplace_back()); }, *table, maxItems, key,
             value, mismatch);
       }}};
}

// A new T filled from `body` by `fields`; the body must be exactly one JSON
// value (an object or null) with nothing but JSON white space (space, tab,
// line feed, carriage return) around it. Fails with the parser's verdict
// ("answer holds no JSON value" for an empty body), with the first mismatch,
// in which case whatever was read is dropped, or with "out of memory". Never
// throws.
template <typename T>
Result<T> DecodeJson(JsonBody body, const JsonFields<T>& fields) {
  Result<T> decoded;
  decoded.Err = jsonwalk::Decode(body, fields.Table(), &decoded.Value);
  if (decoded.Err) decoded.Value = T{};
  return decoded;
}

}  // namespace tolva
