/*
 * Locates the user's download directory and picks a free file name in it. user_download_directory
 * reads user-dirs.dirs from the config directory and hands its text to parse_download_entry, which
 * expands "$HOME" with the given home. choose_download_destination then checks names against the
 * filesystem, numbering them until one is not taken.
 */
#include "lib/download_destination.hpp"

#include "base/url_text.hpp"
#include "platform/read_file.hpp"

#include <cstdlib>
#include <system_error>

namespace orvane {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so HOME="" leaves the config path unresolved unless
  // XDG_CONFIG_HOME is absolute, and "$HOME" entries are then skipped.
  if (!value || value[0] == '\0') return std::nullopt;
  return std::string{value};
}

bool name_taken(const std::filesystem::path& path) {
  std::error_code error;
  // Any failure to read the status counts as "does not exist".
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

}  // namespace

std::optional<std::filesystem::path> parse_download_entry(std::string_view user_dirs, std::string_view home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  std::optional<std::filesystem::path> result;
  // Every matching line is parsed, and a later one replaces an earlier result, so the last usable
  // XDG_DOWNLOAD_DIR line wins. Lines with a relative or malformed value leave the result as it
  // was.
  while (!user_dirs.empty()) {
    auto end = user_dirs.find('\n');
    auto line = user_dirs.substr(0, end);
    user_dirs.remove_prefix(end == std::string_view::npos ? user_dirs.size() : end + 1);

    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    auto closing = line.find('"');
    if (closing == std::string_view::npos) continue;
    std::string_view value = line.substr(0, closing);

    // The file allows only two forms: "$HOME/relative" and "/absolute". Backslashes escape the next character.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    // With home "/home/u", "$HOME/Downloads" becomes "/home/u/Downloads" and "$HOME" alone becomes
    // "/home/u". "$HOMEDIR/x" is skipped because the text after "$HOME" must start with "/".
    if (unescaped.starts_with("$HOME")) {
      auto rest = std::string_view(unescaped).substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      if (home.empty()) continue;
      result = std::filesystem::path(std::string(home) + std::string(rest));
    } else if (unescaped.starts_with('/')) {
      result = std::filesystem::path(unescaped);
    }
  }
  return result;
}

std::optional<std::filesystem::path> user_download_directory(const std::optional<std::string>& xdg_config_home,
                                                             const std::optional<std::string>& home) {
  std::filesystem::path config;
  if (xdg_config_home && xdg_config_home->starts_with('/')) {
    config = *xdg_config_home;
  } else if (home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  auto text = read_regular_file(config / "user-dirs.dirs", kSmallFileLimit);
  if (!text) return std::nullopt;
  return parse_download_entry(*text, home.value_or(""));
}

std::optional<std::filesystem::path> user_download_directory() {
  return user_download_directory(variable("XDG_CONFIG_HOME"), variable("HOME"));
}

std::filesystem::path choose_download_destination(const std::filesystem::path& directory,
                                                  const std::filesystem::path& proposed) {
  std::string name = proposed.filename().native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "download";

  auto candidate = directory / name;
  if (!name_taken(candidate)) return candidate;

  // A leading dot is not an extension, so ".profile" becomes ".profile (1)". Only the last dot
  // splits, so "a.tar.gz" becomes "a.tar (1).gz".
  auto dot = name.rfind('.');
  bool has_extension = dot != std::string::npos && dot != 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  std::string extension = has_extension ? name.substr(dot + 1) : std::string{};
  // The loop ends only when a free name is found, trying " (1)", " (2)" and so on.
  for (std::uint64_t n = 1;; ++n) {
    auto numbered = stem + " (" + std::to_string(n) + ")";
    candidate = directory / (has_extension ? numbered + "." + extension : numbered);
    if (!name_taken(candidate)) return candidate;
  }
}

}  // namespace orvane
