#include "tolva/body_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace tolva {
namespace {

// `text` compressed with gzip framing (windowBits 31) or zlib framing (15).
std::string compress(const std::string& text, int windowBits = 15 + 16) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Outcome {
  bool ok;
  std::string body;
};

// Feeds `wire` in pieces of `piece` bytes, as curl would hand them over.
Outcome decode(std::string_view encoding, const std::string& wire, size_t cap = 1 << 20,
               size_t piece = 7) {
  BodyDecoder d;
  d.Start(encoding, cap);
  bool ok = true;
  for (size_t at = 0; ok && at < wire.size(); at += piece) {
    ok = d.Feed(std::string_view(wire).substr(at, piece));
  }
  ok = ok && d.Finish();
  return {ok, ok ? d.Body() : d.Failure()};
}

TEST(BodyDecoder, DecodesWholeStreamsAndRefusesCutOrForeignOnes) {
  const std::string address = "192.0.2.77";
  const std::string gz = compress(address);
  const std::string big(200000, 'q');
  struct Case {
    std::string name, encoding, wire;
    bool ok;
    std::string want;  // the body, or the failure
  };
  const Case cases[] = {
      {"plain", "", address, true, address},
      {"identity", "identity", address, true, address},
      {"gzip", "gzip", gz, true, address},
      {"gzip in any case, spaced", " GZip ", gz, true, address},
      {"x-gzip", "x-gzip", gz, true, address},
      {"deflate with zlib framing", "deflate", compress(address, 15), true, address},
      {"two gzip members", "gzip", gz + compress("1"), true, address + "1"},
      {"large output in one piece", "gzip", compress(big), true, big},
      {"empty body under gzip", "gzip", "", true, ""},
      // Cut answers must not pass for shorter bodies: the decoder sees that
      // the stream has not ended even where the bytes so far decode.
      {"gzip without its trailer", "gzip", gz.substr(0, gz.size() - 8), false,
       "compressed answer ends early"},
      {"gzip cut in the data", "gzip", gz.substr(0, gz.size() / 2), false,
       "compressed answer ends early"},
      {"gzip header alone", "gzip", gz.substr(0, 10), false, "compressed answer ends early"},
      {"not gzip at all", "gzip", "192.0.2.77", false, "compressed answer does not decode"},
      {"brotli is not asked for", "br", "xx", false, "unsupported content encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = decode(c.encoding, c.wire);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.body, c.want);
    EXPECT_EQ(decode(c.encoding, c.wire, 1 << 20, 1 << 20).ok, c.ok);  // all at once
  }
}

TEST(BodyDecoder, CapsTheDecodedSize) {
  const std::string bomb = compress(std::string(1 << 20, '0'));  // about 1 KiB on the wire
  ASSERT_LT(bomb.size(), 4096u);
  EXPECT_EQ(decode("gzip", bomb, 65536).body, "answer body larger than 65536 bytes");
  EXPECT_TRUE(decode("gzip", bomb, 1 << 20).ok);  // exactly the cap
  EXPECT_FALSE(decode("", std::string(65537, 'a'), 65536).ok);
  EXPECT_TRUE(decode("", std::string(65536, 'a'), 65536).ok);
}

TEST(BodyDecoder, ABodyAtTheCapHoldsNoMoreThanTheCap) {
  // Memory for a body is bounded by the cap itself, not by twice it.
  const size_t cap = 3 * 1024 * 1024 + 5;
  BodyDecoder d;
  d.Start("", cap);
  const std::string piece(16384, 'a');
  for (size_t fed = 0; fed < cap; fed += piece.size()) {
    ASSERT_TRUE(d.Feed(std::string_view(piece).substr(0, std::min(piece.size(), cap - fed))));
  }
  ASSERT_TRUE(d.Finish());
  EXPECT_EQ(d.Body().size(), cap);
  EXPECT_LE(d.Body().capacity(), cap);
}

TEST(BodyDecoder, StartsAfreshForEachBody) {
  BodyDecoder d;
  d.Start("gzip", 100);
  EXPECT_FALSE(d.Feed("garbage"));
  d.Start("gzip", 100);
  const std::string gz = compress("second");
  EXPECT_TRUE(d.Feed(gz));
  EXPECT_TRUE(d.Finish());
  EXPECT_EQ(d.Body(), "second");
}

}  // namespace
}  // namespace tolva
