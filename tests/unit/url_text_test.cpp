#include "base/url_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace orvane {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

struct Case {
  std::string_view input;
  std::string expected;
};

TEST(Utf8Lossy, ReplacesEachMaximalSubpartWithOneReplacementCharacter) {
  const std::string r(kFffd);
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string_view("a\0b", 3), std::string("a\0b", 3)},
      // A truncated sequence is one subpart, however many of its bytes were there.
      {"\xE2\x82", r},
      {"\xF0\x9F\x98x", r + "x"},
      // Bytes that can never start or continue a sequence here stand alone.
      {"\x80", r},
      {"\xC0\x80", r + r},
      {"\xF5\x80", r + r},
      {"\xFF", r},
      // Overlong forms, surrogates and code points above U+10FFFF fail at the second byte.
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // The example of the Unicode standard's "U+FFFD substitution of maximal subparts".
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      // Long ASCII runs are checked a word at a time: faults just before, at and after a word's end.
      {"1234567\x80", "1234567" + r},
      {"12345678\x80", "12345678" + r},
      {"123456789\xC3\xA9" "abcdefgh", "123456789\xC3\xA9" "abcdefgh"},
      {"abcdefghijklmnop\xE2\x82", "abcdefghijklmnop" + r},
      {"abcdefgh\xC3\xA9" "ijklmnopqrstuvw\xFF", "abcdefgh\xC3\xA9" "ijklmnopqrstuvw" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(utf8_lossy(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.expected == c.input);
  }
}

TEST(PercentDecodeLossy, DecodesEscapesAndKeepsMalformedOnesLiteral) {
  const std::string r(kFffd);
  const Case cases[] = {
      {"/team/pm%2D96.webp", "/team/pm-96.webp"},
      {"/a%2fb%2Fc", "/a/b/c"},
      {"/%E2%82%AC.txt", "/\xE2\x82\xAC.txt"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/%00", std::string("/\0", 2)},
      {"/%zz", "/%zz"},
      {"/%4", "/%4"},
      {"/%", "/%"},
      {"/%%41", "/%A"},
      {"/%2", "/%2"},
      // Decoded bytes go through the same repair as raw ones, together with them.
      {"/%FF", "/" + r},
      {"/%E2%82", "/" + r},
      {"/%E2\x82%AC", "/\xE2\x82\xAC"},
      {"/\xFF%41", "/" + r + "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(percent_decode_lossy(c.input), c.expected);
  }
}

// The strict decoder behind path parameters: the same escapes, but text that is not UTF-8 is refused whole.
TEST(UrlText, StrictDecodingRefusesWhatIsNotUtf8) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"connect", "connect"},
      {"re%70air", "repair"},
      {"a%20b%2Fc", "a b/c"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%FF", std::nullopt},
      {"%C0%AF", std::nullopt},
      {"%ED%A0%80", std::nullopt},
      {"%E2%82", std::nullopt},
      {"\xFF", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    EXPECT_EQ(percent_decode_utf8(input), expected);
  }
}

}  // namespace
}  // namespace orvane
