#pragma once

#include "platform/error.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

namespace orvane {

// The largest small record (agent.json, user-dirs.dirs, ui-version.json) that is worth reading.
inline constexpr std::size_t kSmallFileLimit = 64 * 1024;

// An open file descriptor, closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int value) : value_(value) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : value_(std::exchange(other.value_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, -1);
    }
    return *this;
  }

  int get() const { return value_; }
  explicit operator bool() const { return value_ >= 0; }
  void reset();

 private:
  int value_ = -1;
};

struct RegularFile {
  FileDescriptor descriptor;
  std::size_t size = 0;  // when it was opened
};

// Opens a regular file for reading (symbolic links followed), refusing anything larger than `limit` bytes.
//
// Anything else in the file's place is refused without being read: a named pipe would block the reader for
// good, a device such as /dev/zero never ends, and a directory has no content. The file is opened without
// blocking and checked on the open descriptor, so it cannot be swapped for something else in between.
// Errors carry the system's message, or "not a regular file" / "file too large".
[[nodiscard]] Result<RegularFile> open_regular_file(const std::filesystem::path& file,
                                                    std::size_t limit = std::numeric_limits<std::size_t>::max());

// Reads what open_regular_file opens, whole: as many bytes as the file had when it was opened (a file that
// shrinks meanwhile gives what is left).
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& file,
                                                    std::size_t limit = std::numeric_limits<std::size_t>::max());
[[nodiscard]] Result<std::string> read_whole(RegularFile& file);

}  // namespace orvane
