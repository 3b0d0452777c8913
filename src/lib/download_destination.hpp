#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The user's download directory as the desktop's user-directories file names it (the XDG_DOWNLOAD_DIR entry
// of user-dirs.dirs in $XDG_CONFIG_HOME, or ~/.config). Nothing when it cannot be resolved.
std::optional<std::filesystem::path> user_download_directory(const std::optional<std::string>& xdg_config_home,
                                                             const std::optional<std::string>& home);
std::optional<std::filesystem::path> user_download_directory();

// Reads the download entry out of the text of a user-dirs.dirs file.
std::optional<std::filesystem::path> parse_download_entry(std::string_view user_dirs, std::string_view home);

// Where a download proposed at `proposed` is saved inside `directory`: its own file name when that is free,
// otherwise "stem (n).ext" with the first free n.
std::filesystem::path choose_download_destination(const std::filesystem::path& directory,
                                                  const std::filesystem::path& proposed);

}  // namespace orvane
