/*
 * Checks that trim_unicode_whitespace strips white space of any UTF-8 width from both ends of the
 * text. Inner spaces, characters that are not white space and other multi-byte characters stay
 * untouched, and input made only of spaces, like empty input, trims to empty.
 */
#include "platform/unicode_whitespace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(UnicodeWhitespace, TrimsWhiteSpaceOfAnyWidthAtBothEnds) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {"  code\n", "code"},
      {"\t\r\n\v\fcode \r\n", "code"},
      {"\xC2\xA0" "code" "\xE3\x80\x80", "code"},                 // no-break space, ideographic space
      {"\xE2\x80\xA8" "code" "\xC2\x85", "code"},                 // line separator, next line
      {"\xE2\x80\x8B" "code", "\xE2\x80\x8B" "code"},             // zero-width space is not white space
      {"a b", "a b"},
      {"  a \xE2\x80\x83 b  ", "a \xE2\x80\x83 b"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace orvane
