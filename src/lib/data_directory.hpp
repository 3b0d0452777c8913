#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

// The environment values the data directory depends on; absent when unset.
struct DataDirectoryEnvironment {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  // The home directory from the user database, used when HOME is unset or empty.
  std::optional<std::string> account_home;

  static DataDirectoryEnvironment from_process();
};

// The per-user data directory: $XDG_DATA_HOME when it is absolute, otherwise ~/.local/share, joined with the
// application identifier. Nothing when no home directory can be found.
std::optional<std::filesystem::path> resolve_data_directory(const DataDirectoryEnvironment& environment);
std::optional<std::filesystem::path> resolve_data_directory();

}  // namespace orvane
