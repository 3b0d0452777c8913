/*
 * Picks the service origin from ORVANE_BACKEND_URL or the built-in default, then strips trailing
 * slashes.
 */
#include "server/backend_origin.hpp"

#include "base/url_text.hpp"

#include <cstdlib>

namespace orvane {

std::string backend_origin_from(std::optional<std::string_view> variable) {
  std::string origin{variable && is_valid_utf8(*variable) ? *variable : kDefaultBackendOrigin};
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string resolve_backend_origin() {
  const char* value = std::getenv("ORVANE_BACKEND_URL");
  return backend_origin_from(value ? std::optional<std::string_view>{value} : std::nullopt);
}

}  // namespace orvane
