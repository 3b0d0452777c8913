#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Decodes %XX escapes. A "%" that does not start a valid escape is kept as it is. Returns nothing when the
// decoded bytes are not valid UTF-8, so that callers never see text they cannot show or compare safely.
std::optional<std::string> percent_decode_utf8(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace orvane
