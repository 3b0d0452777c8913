#pragma once

#include "platform/error.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace orvane {

// Parses a document that must be one JSON object with nothing but whitespace after it. A member name that
// occurs twice in any object is an error, not "the last one wins", so that two readers of the same document
// cannot disagree about it.
[[nodiscard]] Result<nlohmann::json> parse_json_object_strict(std::string_view text);

}  // namespace orvane
