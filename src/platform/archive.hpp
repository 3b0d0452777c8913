#pragma once

#include "platform/error.hpp"

#include <cstddef>
#include <filesystem>
#include <span>

namespace orvane {

struct ExtractOptions {
  // Symbolic links whose target resolves inside the target directory are created; any other link is refused.
  bool allow_inner_symlinks = true;
  // Leading path components dropped from every entry name and hard-link target, as `tar --strip-components`
  // does; entries with no more components than this are skipped.
  std::size_t strip_components = 0;
};

// Extracts every entry below `target_directory` (created if missing), keeping permission bits and modification
// times and overwriting existing files. Nothing is ever written outside it, whatever the archive holds (absolute
// paths, "..", links pointing out, hard links out, device files, a path through a link planted by an earlier entry):
// such an archive fails with a readable text and what was written stays inside the target.
//
// Every file is created relative to an open descriptor of its parent directory, reached one component at a time
// without following symbolic links, so neither a planted link nor one already on disk can redirect a write.
// Symbolic links are created after every other entry and then checked as the file system resolves them; a link
// that resolves outside is removed again and fails the extraction. Owners, set-id bits and extended attributes
// are not restored. Blocking: run it on a thread meant for blocking work.
[[nodiscard]] Result<void> extract_tar_gz(std::span<const unsigned char> archive,
                                          const std::filesystem::path& target_directory,
                                          const ExtractOptions& options = {});

}  // namespace orvane
