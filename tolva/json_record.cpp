#include "tolva/json_record.h"

#include <string>

namespace tolva {

void JsonMismatch::Note(std::string_view subject, std::string_view wanted) {
  if (!first.empty()) return;
  first.append(subject).append(" is not ").append(wanted);
}

simdjson::dom::parser& ThreadJsonParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

void ShrinkThreadJsonParser() {
  // Buffers for a body of up to 1 MiB stay: they serve the usual listing
  // again without a fresh allocation (the decoding figures, bench/README.md).
  constexpr size_t kept = 1024 * 1024;
  simdjson::dom::parser& parser = ThreadJsonParser();
  if (parser.capacity() > kept) parser = simdjson::dom::parser();
}

Result<simdjson::dom::element> ParseJsonBody(simdjson::dom::parser& parser, std::string_view body) {
  // The parser itself rejects anything but one value amid JSON white space,
  // a byte-order mark included, so no pre-check is needed here.
  simdjson::dom::element root;
  const simdjson::error_code code = parser.parse(body.data(), body.size(), true).get(root);
  if (code == simdjson::EMPTY) return {{}, Error::Fail("answer holds no JSON value")};
  if (code != simdjson::SUCCESS) {
    // simdjson's messages are fixed texts about the kind of fault and never
    // quote the input.
    return {{},
            Error::Fail(std::string("answer is not valid JSON: ") + simdjson::error_message(code))};
  }
  return {root, {}};
}

}  // namespace tolva
