/*
 * Makes a directory unwritable for this process on construction and undoes that on destruction,
 * but only if it took effect.
 */
#include "support/unwritable_directory.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvane::testing {

namespace fs = std::filesystem;

UnwritableDirectory::UnwritableDirectory(fs::path path) : path_(std::move(path)) {
  if (::geteuid() != 0) {
    std::error_code error;
    // Read and search stay, so entries can still be listed and opened; without write permission
    // none can be added or removed.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec, error);
    holds_ = !error;
  } else {
    holds_ = set_immutable(true);
  }
}

UnwritableDirectory::~UnwritableDirectory() {
  if (!holds_) return;
  if (::geteuid() != 0) {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
  } else {
    set_immutable(false);
  }
}

bool UnwritableDirectory::set_immutable(bool on) const {
  int directory = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  int flags = 0;
  bool done = ::ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Only the immutable bit changes; the other attribute flags that were read back are kept.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(directory, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(directory);
  return done;
}

}  // namespace orvane::testing
