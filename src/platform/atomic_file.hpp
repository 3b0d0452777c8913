#pragma once

#include "platform/error.hpp"

#include <filesystem>
#include <string_view>

namespace orvane {

// Replaces the file's content as one step: the bytes go to a temporary file beside it, which is flushed to the
// disk and then renamed over the file. A process killed at any moment, or a full disk, leaves either the old
// content or the new, never a truncated or empty file. The directory must exist.
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace orvane
