// The UI-build installer over fuzzed archives, as a download from the update feed would bring them (the
// signature is checked before, but the installer must not depend on that). Whatever the archive, nothing is
// written outside the UI directory, no link is left inside it, and a successful install is the build's own
// directory with its index.html.

#include "fuzz_check.hpp"
#include "updates/ui_updater.hpp"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

using orvane::fuzz::check;
namespace fs = std::filesystem;

namespace {

// The build number the seeds' ui-version.json files state.
constexpr std::uint64_t kBuild = 7;
constexpr std::string_view kCanaryText = "canary";

std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string pattern = (fs::temp_directory_path() / "orvane-installer-fuzz-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "a scratch directory can be made");
  const fs::path parent = pattern;
  const fs::path ui_directory = parent / "ui";
  const fs::path canary = parent / "canary";
  std::ofstream(canary) << kCanaryText;

  auto installed = orvane::install_ui_build(ui_directory, std::span(data, size), kBuild, [] {
    return std::vector<std::uint64_t>{};
  });

  for (const auto& entry : fs::directory_iterator(parent)) {
    check(entry.path() == ui_directory || entry.path() == canary, "nothing appears beside the UI directory");
  }
  check(fs::is_regular_file(fs::symlink_status(canary)) && read_file(canary) == kCanaryText,
        "the file beside the UI directory is untouched");
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(ui_directory, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    check(!it->is_symlink(), "no link is left in the UI directory");
  }
  if (installed) {
    check(*installed == ui_directory / std::to_string(kBuild), "a build is installed under its own number");
    check(fs::is_regular_file(fs::symlink_status(*installed / "index.html")), "an installed build has index.html");
  }
  fs::remove_all(parent, error);
  return 0;
}
