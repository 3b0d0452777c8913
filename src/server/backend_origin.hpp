#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The service's API origin used when ORVANE_BACKEND_URL is not set.
inline constexpr std::string_view kDefaultBackendOrigin = "https://api.orvane.io";

// The origin of the service API: ORVANE_BACKEND_URL when it is set and valid UTF-8 (even when empty),
// otherwise the built-in default; every trailing "/" removed.
std::string resolve_backend_origin();

// The same rule over a given value of the variable, for callers and tests that do not read the environment.
std::string backend_origin_from(std::optional<std::string_view> variable);

}  // namespace orvane
