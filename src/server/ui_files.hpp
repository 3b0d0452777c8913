#pragma once

#include "server/app_state.hpp"
#include "server/exchange.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";
inline constexpr std::string_view kRevalidateCache = "no-cache";

// Serves the web client's files: from the active downloaded build when there is one, otherwise (or when the
// file is missing there) from the embedded bundle. Paths without an extension are client-side routes and get
// index.html. Handles every request that no other route claims.
boost::asio::awaitable<void> serve_ui(Exchange& exchange, const AppState& state);

// The file the request path names inside the build directory, or nothing when a piece of the path is ".", ".."
// or contains a backslash. Empty pieces are skipped, so the result never leaves the directory.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& directory, std::string_view path);

// Whether the last segment of the path (after its last "/") contains a ".".
bool has_extension(std::string_view path);

struct UiFile {
  std::string bytes;
  std::string media_type;
};

// A regular file of the build directory named by the request path, read whole, with its media type.
std::optional<UiFile> directory_lookup(const std::filesystem::path& directory, std::string_view path);

}  // namespace orvane
