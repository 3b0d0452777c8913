#pragma once

// Text that arrives in request paths: percent escapes and bytes that may not be UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Replaces every ill-formed UTF-8 sequence with U+FFFD, one replacement per maximal subpart (the rule that browsers
// and the Unicode standard use), so the result is always valid UTF-8. Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes %XX escapes (either case of hex digit) into raw bytes. An escape that is not "%" and two hex digits
// stays as written.
std::string percent_decode_bytes(std::string_view text);

// Decodes like percent_decode_bytes, but gives nothing when the result is not valid UTF-8, for callers that
// must never see text they cannot show or compare safely.
std::optional<std::string> percent_decode_utf8(std::string_view text);

// Decodes %XX escapes (either case of hex digit) and then applies utf8_lossy to the result. An escape that is not
// "%" and two hex digits stays as written, so "%zz" and a trailing "%" pass through.
std::string percent_decode_lossy(std::string_view text);

}  // namespace orvane
