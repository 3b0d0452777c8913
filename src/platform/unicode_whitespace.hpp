#pragma once

#include <string_view>

namespace orvane {

// The characters with the Unicode White_Space property: the ASCII ones and, among others, the no-break and
// ideographic spaces that text pasted from a web page or a chat brings along.
bool is_unicode_whitespace(char32_t character);

// The text without white space at either end. The text must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace orvane
