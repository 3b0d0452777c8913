/*
 * Finds the per-user data directory from XDG_DATA_HOME, HOME, or the account's home directory in
 * the user database, in that order of preference. from_process gathers the values and consults the
 * user database only when HOME is unset or empty. resolve_data_directory picks among them from the
 * plain struct alone, without reading the environment.
 */
#include "lib/data_directory.hpp"

#include "lib/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orvane {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string{value};
}

std::optional<std::string> home_from_user_database() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the limit is indeterminate, and a 16384-byte buffer is used then.
  std::vector<char> scratch(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string{found->pw_dir};
}

}  // namespace

DataDirectoryEnvironment DataDirectoryEnvironment::from_process() {
  DataDirectoryEnvironment environment{
      .xdg_data_home = variable("XDG_DATA_HOME"), .home = variable("HOME"), .account_home = std::nullopt};
  if (!environment.home || environment.home->empty()) environment.account_home = home_from_user_database();
  return environment;
}

std::optional<std::filesystem::path> resolve_data_directory(const DataDirectoryEnvironment& environment) {
  std::filesystem::path user_data;
  // A relative XDG_DATA_HOME such as "data" is ignored, and the next source is used.
  if (environment.xdg_data_home && environment.xdg_data_home->starts_with('/')) {
    user_data = *environment.xdg_data_home;
  } else if (environment.home && !environment.home->empty()) {
    user_data = std::filesystem::path(*environment.home) / ".local" / "share";
  } else if (environment.account_home && !environment.account_home->empty()) {
    user_data = std::filesystem::path(*environment.account_home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return user_data / kAppIdentifier;
}

std::optional<std::filesystem::path> resolve_data_directory() {
  return resolve_data_directory(DataDirectoryEnvironment::from_process());
}

}  // namespace orvane
