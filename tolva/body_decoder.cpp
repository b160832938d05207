#include "tolva/body_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "kestin/trim.h"
#include "tolva/ascii.h"
#include "tolva/out_of_memory.h"

namespace tolva {

struct BodyDecoder::Inflater {
  z_stream stream{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

BodyDecoder::BodyDecoder() : inflater(std::make_unique<Inflater>()) {}
BodyDecoder::~BodyDecoder() = default;

void BodyDecoder::Start(std::string_view encoding, size_t cap) {
  const std::string name = AsciiLowerCase(kestin::TrimSpace(encoding));
  body.clear();
  failure.clear();
  maxBody = cap;
  ended = false;
  fed = false;
  if (name.empty() || name == "identity") {
    coding = Coding::None;
  } else if (name == "gzip" || name == "x-gzip" || name == "deflate") {
    coding = Coding::Zlib;
    // 15 + 32: the largest window, and gzip or zlib framing told by its header.
    const int rc = inflater->ready ? inflateReset2(&inflater->stream, 15 + 32)
                                   : inflateInit2(&inflater->stream, 15 + 32);
    inflater->ready = rc == Z_OK;
    if (!inflater->ready) fail("cannot start decompression");
  } else {
    coding = Coding::Unsupported;
  }
}

bool BodyDecoder::fail(std::string why) {
  if (failure.empty()) failure = std::move(why);
  return false;
}

bool BodyDecoder::append(const char* data, size_t n) {
  if (body.size() + n > maxBody) {
    return fail("answer body larger than " + std::to_string(maxBody) + " bytes");
  }
  if (body.capacity() - body.size() < n) {
    // Doubling, but never past the cap: a body that reaches the cap would
    // otherwise sit in a buffer of nearly twice the cap. A fresh string takes
    // the capacity asked for; reserve() on the old one may double anyway.
    std::string bigger;
    bigger.reserve(std::min(maxBody, std::max(body.size() + n, 2 * body.capacity())));
    bigger.append(body);
    body.swap(bigger);
  }
  body.append(data, n);
  return true;
}

bool BodyDecoder::Feed(std::string_view data) {
  if (!failure.empty()) return false;
  try {
    return feed(data);
  } catch (const std::bad_alloc&) {
    failure.assign(OutOfMemoryText);  // short enough to need no allocation
    return false;
  }
}

bool BodyDecoder::feed(std::string_view data) {
  if (data.empty()) return true;
  if (coding == Coding::Unsupported) return fail("unsupported content encoding");
  if (coding == Coding::None) return append(data.data(), data.size());

  fed = true;
  z_stream& z = inflater->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char out[16384];
  for (;;) {
    if (ended) {
      if (z.avail_in == 0) return true;
      // Another gzip member follows the first: it belongs to the body too.
      if (inflateReset(&z) != Z_OK) return fail("cannot decode the compressed answer");
      ended = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail("compressed answer does not decode");
    }
    if (!append(out, sizeof out - z.avail_out)) return false;
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      return true;  // everything taken in and put out: wait for more
    } else if (rc == Z_BUF_ERROR) {
      return fail("compressed answer does not decode");  // no progress possible
    }
  }
}

bool BodyDecoder::Finish() {
  if (!failure.empty()) return false;
  // A compressed header over an empty body is an empty body.
  if (coding == Coding::Zlib && fed && !ended) return fail("compressed answer ends early");
  return true;
}

}  // namespace tolva
