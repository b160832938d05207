// tolva/body_decoder.h: an answer body as it arrives, decoded and capped;
// used by the HTTP layer alone.
// curl is asked for gzip answers but left to hand over the bytes as they came,
// because it takes a compressed stream that ends early for a whole one: a cut
// answer would then pass for a shorter body (an address missing its last
// digit, say). This decoder knows the difference, and enforces the size cap
// on the decoded bytes, so that a small compressed answer cannot inflate
// without bound. One decoder serves one exchange at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tolva {

class BodyDecoder {
 public:
  BodyDecoder();
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Starts a new body whose Content-Encoding is `encoding` (empty or
  // "identity": none; "gzip", "x-gzip", "deflate"), at most `maxBody` decoded
  // bytes. Any other encoding fails at the first byte.
  void Start(std::string_view encoding, size_t maxBody);
  // Adds bytes as they came; false once the body has failed, also when memory
  // for it ran out ("out of memory"). Never throws.
  bool Feed(std::string_view data);
  // At the end of the body: false when it failed, or when a compressed stream
  // had not ended.
  bool Finish();

  std::string& Body() { return body; }
  // Why the body failed; empty while it has not.
  const std::string& Failure() const { return failure; }

 private:
  enum class Coding { None, Zlib, Unsupported };
  bool fail(std::string why);
  bool feed(std::string_view data);
  bool append(const char* data, size_t n);

  struct Inflater;
  std::unique_ptr<Inflater> inflater;
  Coding coding = Coding::None;
  bool ended = false;  // the compressed stream reached its end
  bool fed = false;    // some bytes of the body have come
  size_t maxBody = 0;
  std::string body;
  std::string failure;
};

}  // namespace tolva
