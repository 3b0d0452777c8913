#pragma once

#include "platform/error.hpp"

#include <string>
#include <string_view>

namespace orvane {

// An absolute URL as libcurl's URL parser reads it.
struct AbsoluteUrl {
  std::string text;    // the normalised written form
  std::string scheme;  // lower case
  std::string host;
};

// Fails with the parser's own text when the URL is not absolute or not well formed.
[[nodiscard]] Result<AbsoluteUrl> parse_absolute_url(std::string_view text);

}  // namespace orvane
