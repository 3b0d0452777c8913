/*
 * Checks brotli_compress and brotli_decompress: round trips for empty, tiny, text, incompressible
 * and large data under several size hints and out-of-range qualities, the size gain from higher
 * quality, and the error text for damaged streams.
 */
#include "base/brotli.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace orvane {
namespace {

std::string random_bytes(std::size_t size) {
  // A fixed seed gives the same bytes on every run; random data barely compresses, which tests
  // output larger than a well-compressed stream.
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Repeated, similar lines compress well; the last line is cut so the text has exactly the
// requested size.
std::string script_text(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "export const value" + std::to_string(i) + " = () => " + std::to_string(i * 7) + ";\n";
  }
  text.resize(size);
  return text;
}

TEST(Brotli, RoundTripsWhateverTheSizeHint) {
  struct Case {
    const char* name;
    std::string data;
    int quality;
  };
  const Case cases[] = {
      {"empty", "", 11},
      {"one byte", "x", 11},
      {"script", script_text(300'000), 11},
      {"incompressible", random_bytes(200'000), 5},
      // Far beyond the decoder's first buffer, so it must grow it many times over without a hint.
      {"zeros", std::string(3'000'000, '\0'), 1},
      {"quality below range", script_text(10'000), -3},
      {"quality above range", script_text(10'000), 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string compressed = brotli_compress(c.data, c.quality);
    // Four hints per case: none, exact, too small and too large; for 300000 bytes these are 0,
    // 300000, 100000 and 600010, and for empty data 0, 0, 0 and 10.
    for (const std::size_t hint : {std::size_t{0}, c.data.size(), c.data.size() / 3, c.data.size() * 2 + 10}) {
      SCOPED_TRACE("hint " + std::to_string(hint));
      const auto decompressed = brotli_decompress(compressed, hint);
      ASSERT_TRUE(decompressed.has_value()) << decompressed.error().message;
      EXPECT_EQ(*decompressed, c.data);
    }
  }
}

TEST(Brotli, HigherQualityCompressesText) {
  const std::string text = script_text(200'000);
  // For 200000 characters, quality 1 must come in under 50000 bytes and quality 11 smaller still.
  EXPECT_LT(brotli_compress(text, 11).size(), brotli_compress(text, 1).size());
  EXPECT_LT(brotli_compress(text, 1).size(), text.size() / 4);
}

TEST(Brotli, RejectsDamagedStreamsWithTheReason) {
  const std::string good = brotli_compress(script_text(50'000), 11);

  struct Case {
    const char* name;
    std::string compressed;
    std::string error_prefix;
  };
  // Only a prefix is compared, since the detail after it may vary; "not brotli" pins down nothing
  // beyond the prefix.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), "truncated brotli stream"},
      {"empty input", "", "truncated brotli stream"},
      {"trailing bytes", good + "garbage", "unexpected data after the end of the brotli stream"},
      {"two streams", good + good, "unexpected data after the end of the brotli stream"},
      // The stream header asks for a window size the format reserves.
      {"reserved window size", "\x11", "corrupt brotli stream: WINDOW_BITS"},
      {"not brotli", "<!doctype html>", "corrupt brotli stream: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hint matches the original 50000-character size, so each failure comes from the stream
    // and not from the hint.
    const auto decompressed = brotli_decompress(c.compressed, 50'000);
    ASSERT_FALSE(decompressed.has_value());
    EXPECT_TRUE(decompressed.error().message.starts_with(c.error_prefix)) << decompressed.error().message;
  }
}

}  // namespace
}  // namespace orvane
