#pragma once

#include "platform/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

class WebviewShell;

// Opens the application's one window on the local server's base URL, with its navigation and download policies.
// With a data directory the window comes back as the user left it (size, position, maximised, zoom) and
// remembers changes there; without one it opens at its first-launch size every time.
[[nodiscard]] Result<void> open_main_window(WebviewShell& shell, const std::string& content_url,
                              const std::optional<std::filesystem::path>& data_directory);

}  // namespace orvane
