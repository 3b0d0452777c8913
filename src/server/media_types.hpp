#pragma once

#include <string_view>

namespace orvane {

// The media type of a file served from a downloaded build, from its name's extension (the text after the last
// "."), matched case-insensitively; "application/octet-stream" when there is none or it is unknown.
std::string_view media_type_for(std::string_view file_name);

}  // namespace orvane
