// Gzip-compressed tar archives, as UI builds and the Node.js runtime arrive: whatever the archive holds, the
// extraction writes nothing outside its target directory. Each input is extracted into a fresh directory that
// sits beside a canary file; afterwards the parent holds exactly the canary, unchanged, and the target, and no
// link inside the target resolves to a place outside it.

#include "fuzz_check.hpp"
#include "platform/archive.hpp"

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

constexpr std::string_view kCanaryText = "canary";

std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

bool inside(const fs::path& path, const fs::path& directory) {
  auto relative = path.lexically_relative(directory);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string pattern = (fs::temp_directory_path() / "orvane-archive-fuzz-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "a scratch directory can be made");
  const fs::path parent = pattern;
  const fs::path target = parent / "target";
  const fs::path canary = parent / "canary";
  std::ofstream(canary) << kCanaryText;

  for (bool inner_links : {true, false}) {
    (void)orvane::extract_tar_gz(std::span(data, size), target, {.allow_inner_symlinks = inner_links});

    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(parent)) {
      ++entries;
      check(entry.path() == target || entry.path() == canary, "nothing appears beside the target");
    }
    check(entries <= 2, "nothing appears beside the target");
    check(fs::is_regular_file(fs::symlink_status(canary)) && read_file(canary) == kCanaryText,
          "the file beside the target is untouched");

    std::error_code error;
    const auto real_target = fs::weakly_canonical(target, error);
    for (auto it = fs::recursive_directory_iterator(target, fs::directory_options::none, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_symlink()) continue;
      std::error_code resolve_error;
      auto resolved = fs::weakly_canonical(it->path(), resolve_error);
      if (!resolve_error) check(inside(resolved, real_target), "no link inside the target points out of it");
    }
    fs::remove_all(target, error);
  }
  fs::remove_all(parent);
  return 0;
}
