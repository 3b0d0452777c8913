#pragma once

// Text that arrives in request paths: percent escapes and bytes that may not be UTF-8.

#include <string>
#include <string_view>

namespace orvane {

// Replaces every ill-formed UTF-8 sequence with U+FFFD, one replacement per maximal subpart (the rule that browsers
// and the Unicode standard use), so the result is always valid UTF-8. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Decodes %XX escapes (either case of hex digit) and then applies utf8_lossy to the result. An escape that is not
// "%" and two hex digits stays as written, so "%zz" and a trailing "%" pass through.
std::string percent_decode_lossy(std::string_view text);

}  // namespace orvane
